/*
 * Collects verify findings up to a limit, counting any beyond it, and writes them as a side table
 * with one numbered row per kept problem, then one summary row when some were dropped.
 */
#include "ravlin/verify_report.h"

#include "ravlin/side_tables.h"

namespace ravlin {

// Once limit_ problems are kept, later ones are only counted in dropped_.
void ProblemLog::add(Problem p) {
  if (kept_.size() < limit_) kept_.push_back(std::move(p));
  else ++dropped_;
}

void ProblemLog::append(const ProblemLog& other) {
  // Goes through add so the merged log keeps its own limit; problems of the other log that no
  // longer fit are counted as dropped here.
  for (const Problem& p : other.kept_) add(p);
  dropped_ += other.dropped_;
}

tambril::TableStructure ProblemLog::TableStructure() {
  using tambril::Field;
  using tambril::FieldType;
  tambril::TableStructure s;
  s.fields = {Field{"Problem", FieldType::kLong, 0}, Field{"Kind", FieldType::kAlpha, 16},
              Field{"Block", FieldType::kLong, 0},   Field{"Slot", FieldType::kLong, 0},
              Field{"Index", FieldType::kAlpha, 31}, Field{"Message", FieldType::kAlpha, 255}};
  s.keyFields = 1;
  return s;
}

void ProblemLog::write(const std::string& path, tambril::Directory* directory, const std::string& like) const {
  const tambril::TableStructure s = TableStructure();
  SideTableRows rows(s);
  std::uint64_t n = 0;
  auto number = [](const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : std::string(); };
  // An unset block or slot becomes an empty field; with three kept and five dropped, the rows are
  // numbered 1 to 3 and the summary row is 4, so the key field stays unique.
  for (const Problem& p : kept_) rows.add({std::to_string(++n), p.kind, number(p.block), number(p.slot), p.index, p.message});
  if (dropped_)
    rows.add({std::to_string(++n), "summary", "", "", "", std::to_string(dropped_) + " further problems are not listed"});
  WriteSideTable(path, s, rows.records(), directory, like);
}

}  // namespace ravlin
