// What a verification found: one row per problem, written as the error table
// (e.g. "VERIFY.DB") in the table's repair folder. Its structure:
//   Problem  long, key   1, 2, 3 ... in the order found
//   Kind     alpha(16)   header, file, block, data chain, record, validity,
//                        order, autoinc, index, free chain, orphan, summary
//   Block    long        the block at fault, when there is one
//   Slot     long        the record slot within that block, when there is one
//   Index    alpha(31)   the index at fault ("(primary)" for the primary index)
//   Message  alpha(255)  what is wrong, in words
// A clean table gives an empty error table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ravlin/repair_api.h"
#include "tambril/file_io.h"
#include "tambril/header.h"
#include "tambril/structure.h"

namespace ravlin {

// The rows are VerifyFinding (repair_api.h), the same rows a verify reports.
class ProblemLog {
 public:
  // Rows beyond `limit` are counted, not kept, and summed up in a last row.
  explicit ProblemLog(std::size_t limit = 10000) : limit_(limit) {}

  void add(VerifyFinding p);
  // The rows of `other` after these, as if each had been added here.
  void append(const ProblemLog& other);

  // The log as it stands, to go back to with rollBack.
  struct Mark {
    std::size_t kept;
    std::uint64_t dropped;
  };
  Mark mark() const { return {kept_.size(), dropped_}; }
  void rollBack(const Mark& m) {
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(m.kept), kept_.end());
    dropped_ = m.dropped;
  }

  std::uint64_t count() const { return kept_.size() + dropped_; }
  bool empty() const { return count() == 0; }
  const std::vector<VerifyFinding>& rows() const { return kept_; }
  // The rows as the error table holds them: those kept, then, when some
  // were only counted, a "summary" row saying how many. The log is left
  // empty.
  std::vector<VerifyFinding> takeTableRows();

  static tambril::TableStructure TableStructure();
  // Writes the rows as the error table at `path` (atomically replacing it).
  // Written relative to `directory` when given, with the mode and owner of
  // `like` (the table: findings are no more readable than it).
  void write(const std::string& path, tambril::Directory* directory = nullptr, const std::string& like = {}) const;

 private:
  std::size_t limit_;
  std::vector<VerifyFinding> kept_;
  std::uint64_t dropped_ = 0;
};

// What owns a block, as the check's walk found it; every block must have
// exactly one owner. kOwnedIndex0 + x: the tree of index x (AllIndexes order).
enum BlockOwner : std::uint8_t { kUnowned = 0, kOwnedHeader, kOwnedData, kOwnedFree, kOwnedIndex0 };

// Checks every rule of a table file whose header is known (found in it with
// FindHeader), adding what is wrong to `log`. False when the check could not
// be completed (the file is cut short or could not be read). When `owners`
// is not null it receives the walk's owner of each block (a BlockOwner) for
// the blocks both the header counts and the file holds whole: the header
// copies' blocks, then what the chains and indexes claimed, kUnowned for the
// rest (a block refused for its frame is never claimed). `beside` false: the
// check runs on the caller's thread alone (the findings are the same).
bool CheckTableFile(const tambril::InputFile& file, const tambril::TableHeader& header, ProblemLog& log,
                    std::vector<std::uint8_t>* owners = nullptr, bool beside = true);

// A whole check of a table file as verify makes it, rated as verify rates
// it, for a caller that wants the rating and writes no findings table.
struct TableCheck {
  std::int32_t level = 0;                      // 0..4, as RvVerifyTable reports it
  std::optional<tambril::FoundHeader> header;  // the header the check used; none when none can be read
  std::vector<std::string> headerProblems;     // what was wrong with the header copies tried
};
// Reads the header (reporting phase kPhaseHeader), then checks every rule
// with CheckTableFile; without a header, rates what remains of the table.
// What is wrong goes to `log`.
TableCheck CheckTable(const tambril::InputFile& file, ProblemLog& log);

}  // namespace ravlin
