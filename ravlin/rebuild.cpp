// RvGetCRTblDescCount, RvFillCRTblDesc and RvRebuildTable.
//
// A rebuild never changes the table before a complete copy of it is safe,
// and replaces it in one step at the end. Its steps, each finished (written
// and synced) before the next begins:
//   1. the note ".<table>.rebuild" beside the table says a rebuild started;
//   2. the backup: a byte copy of the table, under its final name;
//   3. the note says the backup is complete;
//   4. the new table, under a temporary name;
//   5. the key-violation, problem and error tables, each under its final name;
//   6. the note says the table is being replaced, with the counts;
//   7. the new table is renamed over the table;
//   8. the note is removed.
// A run that finds the note knows the previous one was interrupted, and at
// which step: before step 7 the table is unchanged (it equals the backup) and
// the run starts afresh; after it, the previous run's results are complete
// and the run only finishes its bookkeeping, so that the previous side tables
// and backup (the only copy of the damaged original) are not replaced.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "nex/callback.h"
#include "nex/table.h"
#include "ravlin/elements.h"
#include "ravlin/operations.h"
#include "ravlin/rebuild_api.h"
#include "ravlin/rebuild_io.h"
#include "ravlin/rebuild_records.h"
#include "ravlin/rebuild_sort.h"
#include "ravlin/rebuild_writer.h"
#include "ravlin/salvage.h"
#include "ravlin/side_tables.h"
#include "ravlin/table_access.h"
#include "tambril/coding.h"
#include "tambril/error.h"
#include "tambril/value.h"

namespace ravlin {
namespace {

using namespace rebuild;

// Prefix of every message the rebuild returns, including those made in RebuildTableWith and
// Translate.
constexpr const char* kFunction = "RvRebuildTable";
// Floor for the memory budget. The Rebuilder raises settings.memoryBudget to at least this, and
// the error table writer always uses exactly this. The smallest share it gives out, budget_/16 for
// each side spool, is therefore 64 KiB.
constexpr std::size_t kMinBudget = std::size_t{1} << 20;
// The backup copy reads the table in pieces of this size. The buffer is shrunk to the file size
// when the file is smaller.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// Lowercases ASCII A to Z only and leaves every other byte as it is. The driver-type test is
// therefore case-insensitive just for ASCII letters, so "Tambril" and "TAMBRIL" both match
// "tambril".
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Progress of one phase: reported only when the whole percentage changes.
class Phase {
 public:
  // Reports 0 at once, so every phase opens with a 0% report before any work is counted.
  Phase(const RebuildSettings& settings, std::uint8_t phase) : settings_(settings), phase_(phase) { percent(0); }
  void fraction(std::uint64_t done, std::uint64_t total) {
    // A total of 0 counts as complete, which avoids dividing by zero, and done is clamped to
    // total. For example, 3 done of 8 gives 300/8 = 37.
    percent(total == 0 ? 100u : static_cast<unsigned>(std::min<std::uint64_t>(done, total) * 100 / total));
  }
  // Maps done/total into [from, to) percent.
  void span(unsigned from, unsigned to, std::uint64_t done, std::uint64_t total) {
    // Example: from 20, to 90, with 5 done of 10 gives 20 + 5*70/10 = 55. A total of 0 gives just
    // `from`, and done equal to total gives `to`.
    const std::uint64_t part = total == 0 ? 0 : std::min<std::uint64_t>(done, total) * (to - from) / total;
    percent(from + static_cast<unsigned>(part));
  }
  void percent(unsigned p) {
    // Repeats and values over 100 are dropped. Because shown_ starts at -1, the first value is
    // always reported.
    if (static_cast<int>(p) == shown_ || p > 100) return;
    shown_ = static_cast<int>(p);
    // Phase 1 reads every block (index blocks included: the indexes are rebuilt from the records).
    static constexpr const char* kNames[] = {"Reading the header", "Reading every block", "Reading the records"};
    // Phase numbers 0 to 2 index kNames. Any higher phase number gets the writing message.
    const char* message = phase_ <= 2 ? kNames[phase_] : "Writing the rebuilt table";
    // A progress callback in the settings takes the place of the engine's report.
    if (settings_.progress) settings_.progress(phase_, static_cast<std::uint16_t>(p), message);
    else nex::ReportProgress(phase_, static_cast<std::uint16_t>(p), message);
  }
  void finish() { percent(100); }

 private:
  // Held by reference, so a Phase must not outlive the settings it was made with.
  const RebuildSettings& settings_;
  std::uint8_t phase_;
  int shown_ = -1;
};

// The note of a rebuild in progress.
struct Marker {
  // Compared only against these words; any other text, including an empty one, is treated as
  // "started" by run.
  std::string stage;  // "started", "backed-up", "replacing"
  std::string backup, keyViolations, problems, errors;
  std::uint64_t salvaged = 0, kept = 0, keyViolationCount = 0, problemCount = 0, unreadable = 0;
  std::uint64_t restructureVersion = 0, nextAutoInc = 0;
};

std::string EncodeMarker(const Marker& m) {
  // The first line has no '=', so ParseMarker skips it, like any other line without one.
  std::string t = "mendwell rebuild note 1\n";
  t += "stage=" + m.stage + "\nbackup=" + m.backup + "\nkeyviol=" + m.keyViolations + "\nproblem=" + m.problems +
       "\nerrors=" + m.errors + "\n";
  t += "salvaged=" + std::to_string(m.salvaged) + "\nkept=" + std::to_string(m.kept) +
       "\nkeyviolations=" + std::to_string(m.keyViolationCount) + "\nproblems=" + std::to_string(m.problemCount) +
       "\nunreadable=" + std::to_string(m.unreadable) + "\nrestructure=" + std::to_string(m.restructureVersion) +
       "\nautoinc=" + std::to_string(m.nextAutoInc) + "\n";
  return t;
}

// The note is read as outside input: names must be plain file names, and
// numbers are only reported.
Marker ParseMarker(const std::string& text) {
  // Keys that are absent or unknown leave their defaults: an empty name or 0.
  Marker m;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // A last line without a newline ends at text.size(), and at then passes the end, so the loop
    // stops.
    at = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // A name is taken only if it is non-empty, at most 260 bytes, contains no '/' or NUL, and is
    // not "." or "..". A name taken from the note is therefore one path component. A name that
    // fails keeps the empty default, which callers treat as absent.
    const bool plain = !value.empty() && value.size() <= 260 && value.find('/') == std::string::npos &&
                       value.find('\0') == std::string::npos && value != "." && value != "..";
    auto number = [&] {
      std::uint64_t v = 0;
      for (char c : value) {
        // Any non-digit, or a value that the next digit would carry past the limit, makes the
        // whole number 0. For example, "12a" gives 0 and "" gives 0. These numbers are only
        // reported, so 0 is harmless.
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::uint64_t{0};
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return v;
    };
    // The stage is taken without the plain-name check, because it is only compared with fixed
    // words.
    if (key == "stage") m.stage = value;
    else if (key == "backup" && plain) m.backup = value;
    else if (key == "keyviol" && plain) m.keyViolations = value;
    else if (key == "problem" && plain) m.problems = value;
    else if (key == "errors" && plain) m.errors = value;
    else if (key == "salvaged") m.salvaged = number();
    else if (key == "kept") m.kept = number();
    else if (key == "keyviolations") m.keyViolationCount = number();
    else if (key == "problems") m.problemCount = number();
    else if (key == "unreadable") m.unreadable = number();
    else if (key == "restructure") m.restructureVersion = number();
    else if (key == "autoinc") m.nextAutoInc = number();
  }
  return m;
}

// The rebuild error table:
//   Problem      long, key   1, 2, 3 ... in the order of the rows
//   Role         alpha(16)   header, block, data, index, free, slot, file,
//                            table, previous run
//   First Block  number      the blocks a row is about, when it is about blocks
//   Last Block   number
//   First Byte   number      their byte range in the file
//   Last Byte    number
//   Message      alpha(255)  what could not be read, and what became of it
tambril::TableStructure ErrorTableStructure() {
  tambril::TableStructure s;
  // The field order here is the order WriteErrorTable fills and ReadErrorTable reads back: fields
  // 0 to 6. ReadErrorTable rejects any table whose field count differs from 7.
  s.fields = {{"Problem", tambril::FieldType::kLong, 0},       {"Role", tambril::FieldType::kAlpha, 16},
              {"First Block", tambril::FieldType::kNumber, 0}, {"Last Block", tambril::FieldType::kNumber, 0},
              {"First Byte", tambril::FieldType::kNumber, 0},  {"Last Byte", tambril::FieldType::kNumber, 0},
              {"Message", tambril::FieldType::kAlpha, 255}};
  // Problem is the key. WriteErrorTable numbers rows 1, 2, 3 …, so the keys are unique and follow
  // row order.
  s.keyFields = 1;
  return s;
}

void PutNumber(std::uint8_t* record, const tambril::RecordLayout& layout, std::size_t field, std::int64_t v) {
  // A negative value means "no value": the field stays absent. ReadErrorTable turns an absent
  // field back into -1, so a row survives being read and written again. A present value is stored
  // as the 8-byte bit pattern of the double.
  if (v < 0) return;
  const double d = static_cast<double>(v);
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  tambril::PutU64(record + layout.offsets[field], bits);
  tambril::SetFieldPresent(record, field, true);
}

void PutAlpha(std::uint8_t* record, const tambril::RecordLayout& layout, const tambril::Field& f, std::size_t field,
              const std::string& text) {
  // The text is cut to the field's size by Fit. Empty text leaves the field absent.
  const std::string t = Fit(text, f.size);
  if (t.empty()) return;
  std::memcpy(record + layout.offsets[field], t.data(), t.size());
  tambril::SetFieldPresent(record, field, true);
}

// Writes a whole table from a spool of records (side tables: no key).
void WriteSpooled(const std::string& path, Directory& dir, const tambril::TableStructure& s, ExternalSorter& spool,
                  std::uint32_t nextAutoInc, std::size_t budget) {
  NewFile file(path, dir);
  // The writer is told the record count before the spool is finished, so count() must already be
  // final when it is read. Side tables get table identifier 0.
  TableStreamWriter writer(file, s, spool.count(), 0, nextAutoInc, budget, dir.path());
  // The spool must be finished before next() reads it back.
  spool.finish();
  while (const std::uint8_t* r = spool.next()) writer.add(r);
  writer.finish();
  // Committed only after the writer has finished, so the file is complete before commit.
  file.commit();
}

void WriteErrorTable(const std::string& path, Directory& dir, const std::vector<RebuildProblem>& rows) {
  const tambril::TableStructure s = ErrorTableStructure();
  const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
  NewFile file(path, dir);
  // The row count is known in advance. The table gets identifier 0 and next auto-increment 1, and
  // uses only the minimum budget.
  TableStreamWriter writer(file, s, rows.size(), 0, 1, kMinBudget, dir.path());
  std::vector<std::uint8_t> r(layout.recordSize);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Cleared for every row, because PutNumber and PutAlpha skip blank values and would otherwise
    // leave the previous row's bytes behind.
    std::fill(r.begin(), r.end(), 0);
    // Problem numbers run 1, 2, 3 … in row order. Rows read back from an earlier run therefore get
    // new numbers.
    tambril::PutU32(r.data() + layout.offsets[0], static_cast<std::uint32_t>(i + 1));
    tambril::SetFieldPresent(r.data(), 0, true);
    PutAlpha(r.data(), layout, s.fields[1], 1, rows[i].role);
    PutNumber(r.data(), layout, 2, rows[i].firstBlock);
    PutNumber(r.data(), layout, 3, rows[i].lastBlock);
    PutNumber(r.data(), layout, 4, rows[i].firstByte);
    PutNumber(r.data(), layout, 5, rows[i].lastByte);
    PutAlpha(r.data(), layout, s.fields[6], 6, rows[i].message);
    writer.add(r.data());
  }
  writer.finish();
  file.commit();
}

// Rows of an earlier error table, read back to be kept.
std::vector<RebuildProblem> ReadErrorTable(const std::string& path) {
  // Any exception while opening or scanning is swallowed, and the rows read so far are returned;
  // that is none if opening failed. A table without exactly 7 fields gives no rows.
  std::vector<RebuildProblem> rows;
  try {
    const nex::Table t(path);
    const auto& s = t.structure();
    if (s.fields.size() != 7) return rows;
    t.scan([&](const std::uint8_t* r) {
      RebuildProblem p;
      auto number = [&](std::size_t f) -> std::int64_t {
        const std::string text = nex::FieldText(s, t.layout(), r, f);
        // A blank field becomes -1, which PutNumber writes back as absent. std::stod throws on
        // text it cannot read, and the catch below ends the read at that row.
        return text.empty() ? -1 : static_cast<std::int64_t>(std::stod(text));
      };
      p.role = nex::FieldText(s, t.layout(), r, 1);
      p.firstBlock = number(2);
      p.lastBlock = number(3);
      p.firstByte = number(4);
      p.lastByte = number(5);
      p.message = nex::FieldText(s, t.layout(), r, 6);
      rows.push_back(std::move(p));
      return true;
    });
  } catch (const std::exception&) {
  }
  return rows;
}

// Rows about the run itself carry only a role and a message; the block and byte fields keep
// RebuildProblem's defaults.
RebuildProblem Note(const std::string& role, const std::string& message) {
  RebuildProblem p;
  p.role = role;
  p.message = message;
  return p;
}

// Extract feeds salvaged records to good() and problem(). Good records are converted to the new
// structure, validated, and spooled into candidates_ with their primary key in front. Anything
// else goes to the problem spool. run() drives the whole rebuild, from note to swap.
class Rebuilder : public SalvageSink {
 public:
  Rebuilder(std::string table, const RebuildSettings& settings, RebuildReport& report)
      : table_(std::move(table)), settings_(settings), report_(report) {
    // Never below 1 MiB, however small the setting.
    budget_ = std::max(settings.memoryBudget, kMinBudget);
  }

  nex::Result run(const char* driverType, const char* backupName, const char* keyViolationName,
                  const char* problemName, const std::uint8_t* descriptor);

  // SalvageSink
  void good(const std::uint8_t* record) override;
  void problem(const std::uint8_t* record, bool valid, const std::string& reason) override;

 private:
  nex::Result finishPrevious(Directory& dir, const Marker& previous);
  void writeMarker(Directory& dir, const Marker& m);
  void addProblem(const std::uint8_t* record, const std::string& reason);
  void addKeyViolation(const std::uint8_t* record, const std::string& reason);

  std::string table_;
  // Both are owned by RebuildTableWith's caller, or by its local report, and outlive the
  // Rebuilder.
  const RebuildSettings& settings_;
  RebuildReport& report_;
  std::size_t budget_;
  // Set in run() before the first writeMarker or RemoveFile uses it.
  std::string markerPath_;

  DescriptorContents contents_;
  Geometry geometry_;
  tambril::TableStructure structure_;  // of the new table
  tambril::RecordLayout layout_;
  // Layout of the structure as read from the file, which is the one salvaged records arrive in.
  // layout_ is the new structure's layout.
  tambril::RecordLayout fileLayout_;
  tambril::Index primaryIndex_;
  std::unique_ptr<RecordConverter> converter_;
  std::unique_ptr<SideTable> side_;
  std::unique_ptr<ExternalSorter> candidates_;
  std::unique_ptr<ExternalSorter> keyViolations_;
  std::unique_ptr<ExternalSorter> problems_;
  // 0 when the new structure has no key fields. Items are then bare records, and the candidate
  // sort key is empty.
  std::uint16_t primaryKeyBytes_ = 0;
  // Highest auto-increment value among the records that reach candidates_. Records diverted to the
  // side tables count in sideMaxAutoInc_ instead.
  std::uint32_t maxAutoInc_ = 0;
  std::uint32_t sideMaxAutoInc_ = 0;
  // Reused for every record, so no allocation is made per record once they have grown.
  std::vector<std::uint8_t> converted_, scratch_, item_, sideRecord_;
};

void Rebuilder::good(const std::uint8_t* record) {
  // Counted before conversion, so salvaged covers records that are kept, rejected for their key,
  // and sent to the problem table.
  ++report_.salvaged;
  converted_.resize(layout_.recordSize);
  // convert gives a reason when the record does not fit the new structure. The converted buffer
  // then goes to the problem table with that reason.
  if (auto why = converter_->convert(record, converted_.data())) {
    addProblem(converted_.data(), "the record does not fit the new structure: " + *why);
    return;
  }
  // Validity checks of the new structure. A failing record goes to the problem table with the
  // check's message.
  if (auto why = tambril::CheckValidity(structure_, layout_, converted_.data())) {
    addProblem(converted_.data(), *why);
    return;
  }
  maxAutoInc_ = std::max(maxAutoInc_, MaxAutoInc(structure_, layout_, converted_.data()));
  // The item, the record behind its primary key, sorts by primary key, then
  // in salvage order.
  item_.resize(primaryKeyBytes_ + layout_.recordSize);
  // The key is encoded in front of the record, so the sorter orders by those bytes. With no key
  // fields the prefix is zero bytes, and the order is salvage order.
  if (primaryKeyBytes_) tambril::EncodeIndexKey(structure_, layout_, primaryIndex_, converted_.data(), item_.data());
  std::memcpy(item_.data() + primaryKeyBytes_, converted_.data(), layout_.recordSize);
  candidates_->add(item_.data());
}

void Rebuilder::problem(const std::uint8_t* record, bool valid, const std::string& reason) {
  ++report_.salvaged;
  // Copied because Sanitize changes the record. Only records the salvage calls invalid are
  // sanitized, and Sanitize's list of changes is appended to the reason.
  scratch_.assign(record, record + fileLayout_.recordSize);
  std::string why = reason;
  if (!valid) {
    const std::string changes = Sanitize(geometry_.structure.fields, fileLayout_, scratch_.data());
    if (!changes.empty()) why += " [stored here with: " + changes + "]";
  }
  converted_.resize(layout_.recordSize);
  // A conversion failure is only added to the reason; the record still goes to the problem table.
  if (auto lost = converter_->convert(scratch_.data(), converted_.data()))
    why += " [does not fit the new structure: " + *lost + "]";
  addProblem(converted_.data(), why);
}

void Rebuilder::addProblem(const std::uint8_t* record, const std::string& reason) {
  ++report_.problems;
  sideRecord_.resize(side_->recordSize());
  side_->build(record, reason, sideRecord_.data());
  // The record is already in the new layout, as good() and problem() both pass converted_, so
  // layout_ applies to it.
  sideMaxAutoInc_ = std::max(sideMaxAutoInc_, MaxAutoInc(structure_, layout_, record));
  problems_->add(sideRecord_.data());
}

void Rebuilder::addKeyViolation(const std::uint8_t* record, const std::string& reason) {
  ++report_.keyViolations;
  sideRecord_.resize(side_->recordSize());
  side_->build(record, reason, sideRecord_.data());
  sideMaxAutoInc_ = std::max(sideMaxAutoInc_, MaxAutoInc(structure_, layout_, record));
  keyViolations_->add(sideRecord_.data());
}

void Rebuilder::writeMarker(Directory& dir, const Marker& m) {
  // Each call writes the whole note anew through NewFile and commit, so the note always holds one
  // complete stage.
  NewFile note(markerPath_, dir);
  const std::string text = EncodeMarker(m);
  note.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  note.commit();
}

nex::Result Rebuilder::finishPrevious(Directory& dir, const Marker& previous) {
  // Nothing is rebuilt here. The report is filled from the note's counts, cut to 16 and 32 bits,
  // and the paths come from the names the previous run recorded.
  report_.finishedPreviousRun = true;
  report_.salvaged = previous.salvaged;
  report_.kept = previous.kept;
  report_.keyViolations = previous.keyViolationCount;
  report_.problems = previous.problemCount;
  report_.unreadableBlocks = previous.unreadable;
  report_.restructureVersion = static_cast<std::uint16_t>(previous.restructureVersion);
  report_.nextAutoInc = static_cast<std::uint32_t>(previous.nextAutoInc);
  report_.backup = SideTablePath(table_, previous.backup);
  if (!previous.keyViolations.empty()) report_.keyViolationTable = SideTablePath(table_, previous.keyViolations);
  if (!previous.problems.empty()) report_.problemTable = SideTablePath(table_, previous.problems);
  // The error table is the one named in the note, or the descriptor's when the note names none.
  const std::string errors = SideTablePath(table_, previous.errors.empty() ? contents_.errorTable : previous.errors);
  report_.errorTable = errors;
  // Rows of the previous run's error table are kept, with the previous-run note in front. The
  // table is then rewritten. The note is removed last, so a failure before that leaves the next
  // run to repeat this same bookkeeping.
  std::vector<RebuildProblem> rows = ReadErrorTable(errors);
  rows.insert(rows.begin(),
              Note("previous run", "the previous rebuild was interrupted after it had replaced the table with its "
                                   "complete result; its key-violation, problem and error tables are complete and "
                                   "were kept, and " + previous.backup +
                                   " holds the table as it was before it. Nothing was rebuilt now; rebuild again "
                                   "to rebuild the table as it is"));
  report_.rows = rows;
  WriteErrorTable(errors, dir, rows);
  RemoveFile(markerPath_, dir);
  return nex::kOk;
}

nex::Result Rebuilder::run(const char* driverType, const char* backupName, const char* keyViolationName,
                           const char* problemName, const std::uint8_t* descriptor) {
  const std::string where = std::string(kFunction) + ": " + table_;
  try {
    // The descriptor is decoded before anything else is looked at, and a bad one is refused with
    // kInvalidParameter.
    contents_ = DecodeDescriptor(descriptor);
  } catch (const DescriptorError& e) {
    return nex::Fail(nex::kInvalidParameter, std::string(kFunction) + ": the structure descriptor: " + e.what());
  }
  // Compared byte for byte, with no path normalizing, so the same file reached by another spelling
  // of its path is refused.
  if (contents_.tableName != table_)
    return nex::Fail(nex::kInvalidParameter, std::string(kFunction) + ": the descriptor is for table \"" +
                                                 contents_.tableName + "\", not \"" + table_ + "\"");
  // Both the argument and the descriptor must name the driver, ignoring ASCII case.
  if (Lower(driverType) != "tambril" || Lower(contents_.driverType) != "tambril")
    return nex::Fail(nex::kInvalidParameter, std::string(kFunction) + ": driver type \"" + driverType + "\" (descriptor: \"" +
                                                 contents_.driverType + "\") is not TAMBRIL");
  if (nex::Result r = CheckSideTableNames(table_, {backupName, keyViolationName, problemName, contents_.errorTable.c_str()},
                                          kFunction))
    return r;
  const std::string base = BaseName(table_);
  const std::string markerName = "." + base + ".rebuild";
  // The marker name, the table's own base name and names ending in kTempSuffix are refused. The
  // rebuild writes and removes files with those names (removeLeftovers below), so a side table
  // under one of them would be overwritten or deleted.
  for (const std::string name : {backupName, keyViolationName, problemName, contents_.errorTable.c_str()})
    if (name == markerName || name == base || (name.size() >= 6 && name.compare(name.size() - 6, 6, kTempSuffix) == 0))
      return nex::Fail(nex::kInvalidParameter, std::string(kFunction) + ": \"" + name +
                                                   "\" is a name the rebuild keeps for its own files");
  // All paths go into the report before any work, so a run that fails later still reports them.
  const std::string backupPath = SideTablePath(table_, backupName);
  report_.table = table_;
  report_.backup = backupPath;
  report_.keyViolationTable = SideTablePath(table_, keyViolationName);
  report_.problemTable = SideTablePath(table_, problemName);
  report_.errorTable = SideTablePath(table_, contents_.errorTable);
  markerPath_ = SideTablePath(table_, markerName);

  // Phase 0: the header (or, without one, the block size and table identifier).
  Phase header(settings_, nex::kPhaseHeader);
  {
    std::unique_ptr<tambril::MappedFile> mapped;
    // The mapping lives only inside this block and is released before the directory lock is taken.
    if (nex::Result r = MapFile(table_, kFunction, mapped)) return r;
    std::vector<std::string> problems;
    auto found = tambril::FindHeader(mapped->data(), mapped->size(), &problems);
    if (found) geometry_ = GeometryOf(*found);
    geometry_.headerProblems = problems;
    // With no header found, a problem that mentions "table level" refuses the table as kNotATable
    // before the lock is taken or any file is touched.
    if (!found) {
      for (const std::string& p : problems)
        if (p.find("table level") != std::string::npos)
          return nex::Fail(nex::kNotATable, where + ": " + p + "; a table of another level is not rebuilt, and was left as it is");
    }
  }
  Directory dir(DirectoryOf(table_));
  // One rebuild per directory. The lock is taken before any file is written or removed.
  if (!dir.lock())
    return nex::Fail(nex::kAccessDenied, where + ": another rebuild is running in " + dir.path());
  if (!geometry_.headerFound) {
    InputFile in(table_);
    // Without a header, the block size and table identifier are guessed by reading the file
    // against the descriptor's structure, with progress counted against the file size. kNotATable
    // is returned only when no block size was found and the reason mentions "no block"; other
    // failures give kInvalidParameter.
    if (auto why = GuessGeometry(in, contents_.structure, geometry_,
                                 [&](std::uint64_t done) { header.fraction(done, in.size()); }))
      return nex::Fail(geometry_.blockSize == 0 && why->find("no block") != std::string::npos ? nex::kNotATable
                                                                                                : nex::kInvalidParameter,
                       where + ": " + *why + "; nothing was changed");
  }
  header.finish();
  report_.headerFound = geometry_.headerFound;
  report_.headerRecords = geometry_.headerFound ? geometry_.header.recordCount : 0;

  // The new structure: the descriptor's, with the file's block size and code
  // page where the descriptor leaves them out.
  structure_ = contents_.structure;
  // A zero block size or code page in the descriptor means "keep the file's".
  if (!contents_.blockSize) structure_.blockSize = geometry_.structure.blockSize;
  if (!contents_.codePage) structure_.codePage = geometry_.structure.codePage;
  if (geometry_.headerFound) {
    const std::uint16_t version = geometry_.structure.restructureVersion;
    // An unchanged structure keeps its version; a changed one goes up by one, stopping at 0xFFFF.
    // For example, 7 becomes 8, while 0xFFFF stays 0xFFFF. Without a header, the descriptor's
    // version is used, or 1.
    structure_.restructureVersion =
        SameStructure(structure_, geometry_.structure) ? version : static_cast<std::uint16_t>(std::min(version + 1, 0xFFFF));
  } else {
    structure_.restructureVersion = contents_.restructureVersion.value_or(1);
  }
  try {
    // A structure that cannot be valid is refused here, before any note or backup exists.
    tambril::ValidateStructure(structure_);
  } catch (const tambril::Error& e) {
    return nex::Fail(nex::kInvalidParameter, where + ": the new structure: " + e.what());
  }
  layout_ = tambril::LayoutOf(structure_.fields);

  // A note left by an interrupted run.
  std::vector<RebuildProblem> rows;
  bool markerExists = false;
  // At most 4096 bytes are read. markerExists, not an empty text, tells whether a note was there.
  const std::string previousText = ReadSmallFile(markerPath_, 4096, &markerExists);
  if (markerExists) {
    report_.previousRunInterrupted = true;
    const Marker previous = ParseMarker(previousText);
    const std::string previousBackup = previous.backup.empty() ? std::string() : SideTablePath(table_, previous.backup);
    // The table still equals the previous run's backup, so that run never got as far as the swap.
    const bool unchanged = !previousBackup.empty() && SameContent(table_, previousBackup);
    // Leftovers are removed under both this run's names and the previous run's, since the two runs
    // may have used different names.
    std::vector<std::string> leftovers = {base, markerName, backupName, keyViolationName, problemName, contents_.errorTable};
    for (const std::string* n : {&previous.backup, &previous.keyViolations, &previous.problems, &previous.errors})
      if (!n->empty()) leftovers.push_back(*n);
    // Replaced already: the table differs from the backup that run completed.
    if (previous.stage == "replacing" && !previousBackup.empty() && !unchanged &&
        ::access(previousBackup.c_str(), F_OK) == 0) {
      dir.removeLeftovers(leftovers);
      return finishPrevious(dir, previous);
    }
    std::string message;
    // "started", an unknown stage and an empty stage all mean the backup was not complete.
    if (previous.stage == "backed-up" || previous.stage == "replacing")
      message = unchanged ? "the previous rebuild was interrupted before it replaced the table; the table was not "
                            "changed (it equals " + previous.backup + ", that run's backup), and was rebuilt now"
                          : "the previous rebuild was interrupted after it made its backup " + previous.backup +
                                ", and the table has changed since; the table as it is now was rebuilt";
    else
      message = "the previous rebuild was interrupted before its backup was complete; the table was not changed, "
                "and was rebuilt now";
    rows.push_back(Note("previous run", message));
    // Temporary files of the interrupted run are removed before this run writes its own.
    dir.removeLeftovers(leftovers);
  } else {
    // Temporary files of a run that crashed before its note existed.
    dir.removeLeftovers({base, markerName, backupName, keyViolationName, problemName, contents_.errorTable});
  }
  for (const std::string& p : geometry_.headerProblems)
    rows.push_back(Note("header", p + (geometry_.headerFound ? "; the other copy was used" : "")));
  if (!geometry_.headerFound) {
    // Sixteen hex digits and the terminator fit in 24 bytes.
    char id[24];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(geometry_.tableId));
    rows.push_back(Note("header", "no header copy could be read: the records were read with the structure given, "
                                  "block size " + std::to_string(geometry_.blockSize) + ", table identifier " + id));
  }

  Marker marker;
  marker.stage = "started";
  marker.backup = backupName;
  marker.keyViolations = keyViolationName;
  marker.problems = problemName;
  marker.errors = contents_.errorTable;
  // Step 1: the note exists before the backup file is created.
  writeMarker(dir, marker);

  // Phase 1: every block, copied into the backup and surveyed on the way.
  InputFile in(table_);
  // Each piece read goes both into the backup and to the survey, so the file is read only once in
  // this phase.
  NewFile backup(backupPath, dir);
  Survey survey(geometry_);
  {
    Phase blocks(settings_, nex::kPhaseIndexes);
    // An empty file gives a zero-size buffer, and the loop does not run.
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, in.size())));
    for (std::uint64_t at = 0; at < in.size(); at += kChunk) {
      const std::size_t n = in.read(at, chunk.data(), chunk.size());
      backup.write(chunk.data(), n);
      survey.consume(at, chunk.data(), n);
      blocks.fraction(at + n, in.size());
      // A short read ends the copy. survey.finish is told the size actually copied.
      if (n < chunk.size()) break;
    }
    survey.finish(backup.size());
    // Step 2 completes before step 3, so a "backed-up" note always means a complete backup.
    backup.commit();
    blocks.finish();
  }
  marker.stage = "backed-up";
  writeMarker(dir, marker);

  // Phase 2: the records.
  converter_ = std::make_unique<RecordConverter>(geometry_.structure, structure_);
  side_ = std::make_unique<SideTable>(structure_);
  const std::vector<tambril::Index> indexes = tambril::AllIndexes(structure_);
  // When there are key fields, the first index in AllIndexes is the primary one.
  primaryKeyBytes_ = structure_.keyFields ? tambril::KeyBytes(structure_, indexes.front()) : 0;
  if (structure_.keyFields) primaryIndex_ = indexes.front();
  fileLayout_ = tambril::LayoutOf(geometry_.structure.fields);
  // Records that share a primary key keep their salvage order (the sort is stable).
  candidates_ = std::make_unique<ExternalSorter>(primaryKeyBytes_ + layout_.recordSize, primaryKeyBytes_,
                                                 budget_ / 2, dir.path());
  // Each side spool gets a sixteenth of the budget; the candidates have half.
  keyViolations_ = std::make_unique<ExternalSorter>(side_->recordSize(), 0, budget_ / 16, dir.path());
  problems_ = std::make_unique<ExternalSorter>(side_->recordSize(), 0, budget_ / 16, dir.path());
  {
    Phase data(settings_, nex::kPhaseData);
    // One tick per data block, good or damaged, plus one for a partial tail. For example, 90 good
    // blocks, 10 damaged ones and a tail give a total of 101.
    const std::uint64_t total = survey.goodData().size() + survey.damagedData().size() + (survey.partialBytes() ? 1 : 0);
    std::uint64_t done = 0;
    // Records are read from the backup, the complete byte copy just made, not from the table.
    Extract(survey, geometry_,
            [&](std::uint64_t offset, std::uint8_t* out, std::size_t size) { return backup.read(offset, out, size); },
            *this, [&] { data.fraction(++done, total); });
    data.finish();
  }
  // Finished before the sorted read in pass 1.
  candidates_->finish();

  // Phase 8: keys, then the new table, the side tables and the swap.
  Phase writing(settings_, nex::kPhaseRebuild);
  const std::uint64_t candidateCount = candidates_->count();
  // One for each non-primary unique index. Its spool holds the key followed by an 8-byte ordinal.
  struct UniqueIndex {
    std::size_t number;  // in AllIndexes order
    std::vector<std::size_t> presence;  // offsets of the presence bytes in the key
    std::uint16_t keyBytes;
    std::unique_ptr<ExternalSorter> keys;
  };
  std::vector<UniqueIndex> uniques;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i].primary || !indexes[i].unique) continue;
    UniqueIndex u;
    u.number = i;
    u.keyBytes = tambril::KeyBytes(structure_, indexes[i]);
    std::size_t at = 0;
    for (auto f : indexes[i].fields) {
      u.presence.push_back(at);
      // Each key field takes a presence byte followed by its key width. For example, widths 4 and
      // 8 put the presence bytes at 0 and 5.
      at += 1u + tambril::KeyWidth(structure_.fields[f]);
    }
    uniques.push_back(std::move(u));
  }
  // The budget's half is shared evenly among the indexes. With no unique indexes the loop body
  // never runs, so there is no division by zero.
  for (UniqueIndex& u : uniques)
    u.keys = std::make_unique<ExternalSorter>(u.keyBytes + 8u, u.keyBytes, budget_ / 2 / uniques.size(), dir.path());

  // Pass 1: the first record of each primary key stays; the kept records
  // are numbered (ordinals) and their complete unique keys collected.
  std::uint64_t ordinals = 0;
  std::vector<std::uint8_t> previousKey, key;
  {
    std::uint64_t seen = 0;
    bool first = true;
    while (const std::uint8_t* item = candidates_->next()) {
      writing.span(0, 20, ++seen, candidateCount);
      if (primaryKeyBytes_) {
        // Among equal primary keys, only the first in sorted order is kept; the sort is stable, so
        // that is the earliest salvaged.
        if (!first && std::memcmp(item, previousKey.data(), primaryKeyBytes_) == 0) continue;
        previousKey.assign(item, item + primaryKeyBytes_);
      }
      first = false;
      const std::uint8_t* record = item + primaryKeyBytes_;
      for (UniqueIndex& u : uniques) {
        key.resize(u.keyBytes + 8u);
        tambril::EncodeIndexKey(structure_, layout_, indexes[u.number], record, key.data());
        // A key with any absent field is not collected, so absent values never conflict.
        if (std::any_of(u.presence.begin(), u.presence.end(), [&](std::size_t p) { return key[p] == 0; })) continue;
        // Big-endian, so the ordinal's bytes sort in numeric order after the key.
        tambril::PutBE64(key.data() + u.keyBytes, ordinals);
        u.keys->add(key.data());
      }
      // Ordinals number only the records kept by primary key, 0, 1, 2 …, in the order pass 2 sees
      // them again.
      ++ordinals;
    }
  }
  // Unique indexes: going through the kept records in order, a record whose
  // key in some unique index is already held by an earlier kept record goes
  // to the key-violation table. Only records that share a key take memory.
  struct Conflict {
    std::uint64_t ordinal;
    std::uint32_t group;
    std::uint32_t index;
  };
  std::vector<Conflict> conflicts;
  std::uint32_t groups = 0;
  for (std::size_t ui = 0; ui < uniques.size(); ++ui) {
    UniqueIndex& u = uniques[ui];
    u.keys->finish();
    std::vector<std::uint64_t> members;
    std::vector<std::uint8_t> groupKey;
    // Only keys held by two or more records form a group, and each group gets its own number
    // across all indexes.
    auto close = [&] {
      if (members.size() >= 2) {
        for (std::uint64_t o : members) conflicts.push_back({o, groups, static_cast<std::uint32_t>(ui)});
        ++groups;
      }
      members.clear();
    };
    while (const std::uint8_t* k = u.keys->next()) {
      if (members.empty() || std::memcmp(k, groupKey.data(), u.keyBytes) != 0) {
        close();
        groupKey.assign(k, k + u.keyBytes);
      }
      members.push_back(tambril::GetBE64(k + u.keyBytes));
    }
    close();
    u.keys.reset();
  }
  // Sorted by ordinal, so each record is decided after every earlier record.
  std::sort(conflicts.begin(), conflicts.end(),
            [](const Conflict& a, const Conflict& b) { return a.ordinal != b.ordinal ? a.ordinal < b.ordinal : a.group < b.group; });
  std::vector<bool> held(groups, false);
  std::vector<std::pair<std::uint64_t, std::size_t>> rejected;  // ordinal, index number
  // Each record, in order, is rejected if any of its groups is held by an earlier kept record;
  // otherwise it holds all its groups. A rejected record holds nothing. Example: in index A,
  // records 0 and 1 share a key, and in index B, 1 and 2 do. Record 0 holds A's group, 1 is
  // rejected, and 2 stays.
  for (std::size_t i = 0; i < conflicts.size();) {
    std::size_t j = i;
    std::optional<std::size_t> by;
    while (j < conflicts.size() && conflicts[j].ordinal == conflicts[i].ordinal) {
      if (held[conflicts[j].group] && !by) by = uniques[conflicts[j].index].number;
      ++j;
    }
    // The reason names the index of the first held group in group-number order.
    if (by) rejected.emplace_back(conflicts[i].ordinal, *by);
    else
      for (std::size_t k = i; k < j; ++k) held[conflicts[k].group] = true;
    i = j;
  }
  // Frees the conflicts' memory before the new table is written.
  conflicts = {};
  const std::uint64_t keep = ordinals - rejected.size();

  const bool hasAutoInc = std::any_of(structure_.fields.begin(), structure_.fields.end(),
                                      [](const tambril::Field& f) { return f.type == tambril::FieldType::kAutoInc; });
  std::uint64_t nextAutoInc = 1;
  if (hasAutoInc) {
    // The next auto-increment value is the largest kept value plus one, raised to the header's and
    // the descriptor's if they are higher, and capped at 0x80000000. For example, a maximum of 41
    // and a header value of 40 give 42.
    nextAutoInc = std::max<std::uint64_t>(1, std::uint64_t{maxAutoInc_} + 1);
    if (geometry_.headerFound) nextAutoInc = std::max<std::uint64_t>(nextAutoInc, geometry_.header.nextAutoInc);
    if (contents_.nextAutoInc) nextAutoInc = std::max<std::uint64_t>(nextAutoInc, *contents_.nextAutoInc);
    nextAutoInc = std::min<std::uint64_t>(nextAutoInc, 0x80000000u);
  }

  // Pass 2: the new table, under a temporary name until the end.
  NewFile newTable(table_, dir);
  {
    std::uint64_t blocksWritten = 0;
    std::unique_ptr<TableStreamWriter> writer;
    // The writer is told the kept count in advance and keeps the old table identifier. Progress
    // runs from 20 to 90, one step per body block written.
    writer = std::make_unique<TableStreamWriter>(newTable, structure_, keep, geometry_.tableId,
                                                 static_cast<std::uint32_t>(nextAutoInc), budget_ / 2, dir.path(),
                                                 [&] { writing.span(20, 90, ++blocksWritten, writer->bodyBlocks()); });
    // The second pass reads the same sorted order as pass 1, so the ordinals here match those in
    // rejected.
    candidates_->rewind();
    std::uint64_t ordinal = 0;
    std::size_t next = 0;
    bool first = true;
    while (const std::uint8_t* item = candidates_->next()) {
      const std::uint8_t* record = item + primaryKeyBytes_;
      if (primaryKeyBytes_) {
        // The first record of each primary key passed in pass 1; the later ones go to the
        // key-violation table.
        if (!first && std::memcmp(item, previousKey.data(), primaryKeyBytes_) == 0) {
          addKeyViolation(record, "its primary key (" + KeyText(structure_, layout_, indexes.front(), record) +
                                      ") is already held by a record kept in the table");
          continue;
        }
        previousKey.assign(item, item + primaryKeyBytes_);
      }
      first = false;
      // rejected was built in ordinal order, so a single cursor finds every entry.
      if (next < rejected.size() && rejected[next].first == ordinal) {
        const tambril::Index& x = indexes[rejected[next].second];
        addKeyViolation(record, "its key in the unique index \"" + x.name + "\" (" +
                                    KeyText(structure_, layout_, x, record) +
                                    ") is already held by a record kept in the table");
        ++next;
      } else {
        writer->add(record);
      }
      // Counts every record that passed the primary-key test, kept or rejected, as pass 1 did.
      ++ordinal;
    }
    writer->finish();
    report_.kept = keep;
  }
  // The candidate spool is released, and the new table is synced before the side tables are
  // written.
  candidates_.reset();
  newTable.sync();
  writing.percent(90);

  // Side tables and the error table, each complete under its final name.
  const bool sideAutoInc = std::any_of(side_->structure().fields.begin(), side_->structure().fields.end(),
                                       [](const tambril::Field& f) { return f.type == tambril::FieldType::kAutoInc; });
  const auto sideNext = static_cast<std::uint32_t>(
      sideAutoInc ? std::min<std::uint64_t>(std::uint64_t{sideMaxAutoInc_} + 1, 0x80000000u) : 1);
  // Both side tables are written even when empty, with one shared next auto-increment value.
  WriteSpooled(report_.keyViolationTable, dir, side_->structure(), *keyViolations_, sideNext, budget_ / 4);
  writing.percent(93);
  WriteSpooled(report_.problemTable, dir, side_->structure(), *problems_, sideNext, budget_ / 4);
  writing.percent(96);

  std::uint64_t unreadable = 0;
  for (const RebuildProblem& p : survey.findings())
    if (p.role != "slot" && p.firstBlock >= 0) unreadable += static_cast<std::uint64_t>(p.lastBlock - p.firstBlock + 1);
  rows.insert(rows.end(), survey.findings().begin(), survey.findings().end());
  // Any row (previous-run note, header problem or survey finding), any diverted record, or a
  // salvage count different from the header's count adds the summary row.
  const bool damaged = !rows.empty() || report_.keyViolations || report_.problems ||
                       (geometry_.headerFound && report_.salvaged != geometry_.header.recordCount);
  if (damaged) {
    std::string summary = std::to_string(report_.salvaged) + " records salvaged: " + std::to_string(keep) +
                          " kept in the table, " + std::to_string(report_.keyViolations) +
                          " in the key-violation table, " + std::to_string(report_.problems) + " in the problem table";
    if (geometry_.headerFound) summary += "; the header counted " + std::to_string(geometry_.header.recordCount);
    rows.push_back(Note("table", summary));
  }
  report_.unreadableBlocks = unreadable;
  report_.restructureVersion = structure_.restructureVersion;
  report_.nextAutoInc = static_cast<std::uint32_t>(nextAutoInc);
  report_.rows = rows;
  WriteErrorTable(report_.errorTable, dir, rows);
  writing.percent(98);

  // Step 6: the note records the counts before the swap, so a run interrupted after it can report
  // them.
  marker.stage = "replacing";
  marker.salvaged = report_.salvaged;
  marker.kept = keep;
  marker.keyViolationCount = report_.keyViolations;
  marker.problemCount = report_.problems;
  marker.unreadable = unreadable;
  marker.restructureVersion = structure_.restructureVersion;
  marker.nextAutoInc = nextAutoInc;
  writeMarker(dir, marker);
  // Step 7: the new table takes the table's place.
  newTable.commit();
  // The rebuild is complete once the table is replaced. A note that cannot
  // be removed only makes the next run finish this one's bookkeeping.
  try {
    // A failure here is ignored, and the rebuild still returns kOk.
    RemoveFile(markerPath_, dir);
  } catch (const tambril::Error&) {
  }
  writing.finish();
  return nex::kOk;
}

nex::Result Translate(const tambril::Error& e) {
  const std::string message = std::string(kFunction) + ": " + e.what();
  // Only the three kinds listed keep a distinct code; every other kind becomes kIoError.
  switch (e.kind()) {
    case tambril::ErrorKind::kInvalidArgument: return nex::Fail(nex::kInvalidParameter, message);
    case tambril::ErrorKind::kExists: return nex::Fail(nex::kFileExists, message);
    case tambril::ErrorKind::kNotATable: return nex::Fail(nex::kNotATable, message);
    default: return nex::Fail(nex::kIoError, message);
  }
}

}  // namespace

// Counts come from the table's header and are written through all seven pointers, none of which
// may be null.
nex::Result GetDescriptorCounts(const char* tableName, std::uint16_t* counts[7]) {
  std::optional<OpenedHeader> opened;
  if (nex::Result r = OpenHeader(tableName, "RvGetCRTblDescCount", opened)) return r;
  const EncodedElements e = EncodeElements(opened->found.header);
  for (std::size_t i = 0; i < kArrayCount; ++i) *counts[i] = e.counts[i];
  return nex::kOk;
}

nex::Result FillDescriptor(std::uint8_t* descriptor, const char* tableName) {
  const char* function = "RvFillCRTblDesc";
  std::optional<OpenedHeader> opened;
  if (nex::Result r = OpenHeader(tableName, function, opened)) return r;
  const EncodedElements e = EncodeElements(opened->found.header);
  static constexpr const char* kNames[] = {"fields", "indexes", "auxiliary passwords", "validity checks",
                                           "references", "optional parameters", "optional parameter data"};
  // Everything is checked before anything is written.
  for (std::size_t a = 1; a <= kArrayCount; ++a) {
    const std::size_t need = e.counts[a - 1];
    // Array 7 has no count in the descriptor, so its room is taken to be exactly what the table
    // needs.
    const std::size_t room = a <= 6 ? DescriptorCount(descriptor, a) : need;
    if (need > room)
      return nex::Fail(nex::kInvalidParameter, std::string(function) + ": " + tableName + ": array " + std::to_string(a) +
                                                   " (" + kNames[a - 1] + ") has room for " + std::to_string(room) +
                                                   " elements; the table needs " + std::to_string(need));
    // A null address is refused only where there is room to write.
    if (room > 0 && DescriptorAddress(descriptor, a) == nullptr)
      return nex::Fail(nex::kInvalidParameter, std::string(function) + ": array " + std::to_string(a) + " (" +
                                                   kNames[a - 1] + ") has a count of " + std::to_string(room) +
                                                   " but no address");
  }
  for (std::size_t a = 1; a <= kArrayCount; ++a) {
    const std::size_t need = e.counts[a - 1];
    const std::size_t room = a <= 6 ? DescriptorCount(descriptor, a) : need;
    // Arrays with no room are skipped. Room beyond the need is zeroed: for example, room 10 and
    // need 7 zero the last 3 elements.
    if (room == 0) continue;
    auto* p = static_cast<std::uint8_t*>(DescriptorAddress(descriptor, a));
    if (need) std::memcpy(p, e.arrays[a - 1].data(), need * kElementBytes[a - 1]);
    if (room > need) std::memset(p + need * kElementBytes[a - 1], 0, (room - need) * kElementBytes[a - 1]);
  }
  return nex::kOk;
}

nex::Result RebuildTable(const char* tableName, const char* driverType, const char* backupName,
                         const char* keyViolationName, const char* problemName, std::uint8_t* descriptor) {
  return RebuildTableWith(tableName, driverType, backupName, keyViolationName, problemName, descriptor,
                          RebuildSettings{}, nullptr);
}

nex::Result RebuildTableWith(const char* tableName, const char* driverType, const char* backupName,
                             const char* keyViolationName, const char* problemName, const std::uint8_t* descriptor,
                             const RebuildSettings& settings, RebuildReport* report) {
  if (!tableName || !driverType || !backupName || !keyViolationName || !problemName || !descriptor)
    return nex::Fail(nex::kInvalidParameter, std::string(kFunction) + ": a null argument");
  RebuildReport local;
  RebuildReport& out = report ? *report : local;
  // The report is cleared first, so it holds only what this run fills, even when it fails.
  out = RebuildReport{};
  try {
    Rebuilder rebuilder(tableName, settings, out);
    return rebuilder.run(driverType, backupName, keyViolationName, problemName, descriptor);
  } catch (const tambril::Error& e) {
    return Translate(e);
  } catch (const DescriptorError& e) {
    return nex::Fail(nex::kInvalidParameter, std::string(kFunction) + ": the structure descriptor: " + e.what());
  } catch (const std::bad_alloc&) {
    return nex::Fail(nex::kOutOfMemory, std::string(kFunction) + ": " + tableName + ": not enough memory");
  }
}

nex::Result MakeDescriptor(const std::string& tableName, const std::string& structureFrom, OwnedDescriptor& out) {
  const std::string from = structureFrom.empty() ? tableName : structureFrom;
  // The path must leave room for the terminator within kTableNameBytes.
  if (tableName.size() > Descriptor::kTableNameBytes - 1)
    return nex::Fail(nex::kInvalidParameter, "the table path is " + std::to_string(tableName.size()) +
                                                 " bytes long; a descriptor holds at most 260: " + tableName);
  std::uint16_t counts[kArrayCount] = {};
  std::uint16_t* pointers[kArrayCount];
  for (std::size_t i = 0; i < kArrayCount; ++i) pointers[i] = &counts[i];
  // Counts come from the structure source, which may be a different table from the one named in
  // the descriptor.
  if (nex::Result r = GetDescriptorCounts(from.c_str(), pointers)) return r;
  out.bytes.assign(Descriptor::kSize, 0);
  tambril::PutText(out.bytes.data() + Descriptor::kTableName, Descriptor::kTableNameBytes, tableName);
  tambril::PutText(out.bytes.data() + Descriptor::kDriverType, Descriptor::kDriverTypeBytes, "TAMBRIL");
  // Default error table name, written into the descriptor.
  tambril::PutText(out.bytes.data() + Descriptor::kErrorTable, Descriptor::kErrorTableBytes, "Rebuild.DB");
  for (std::size_t a = 0; a < kArrayCount; ++a) {
    out.arrays[a].assign(static_cast<std::size_t>(counts[a]) * kElementBytes[a], 0);
    if (a < 6) SetDescriptorCount(out.bytes.data(), a + 1, counts[a]);
    // The descriptor holds raw addresses into out.arrays, which stay valid only while those
    // vectors are not resized.
    SetDescriptorAddress(out.bytes.data(), a + 1, counts[a] ? out.arrays[a].data() : nullptr);
  }
  // The arrays are filled from the structure source, which is the table itself when no other
  // source is given.
  return FillDescriptor(out.bytes.data(), from.c_str());
}

}  // namespace ravlin
