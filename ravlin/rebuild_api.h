// The rebuild as a C++ call, for the command-line tool and the tests: the same
// operation as RvRebuildTable, with settings the C entry point leaves at their
// defaults and a report of what went where. Exported from the shared library
// beside the seven C functions.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nex/errors.h"
#include "ravlin/export.h"

namespace ravlin {

// A progress routine of the C++ calls, called with (phase, percent, message)
// as nex::kCallbackProgress reports are. One that returns a value (a bool, an
// integer) asks the operation to stop by returning true or nonzero, as a
// registered routine does; one that returns nothing never asks.
class ProgressRoutine {
 public:
  ProgressRoutine() = default;
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, ProgressRoutine> &&
             std::invocable<F&, std::uint8_t, std::uint16_t, std::string_view>)
  ProgressRoutine(F routine) {  // not explicit: `settings.progress = [&](...) {...};`
    if constexpr (std::is_void_v<std::invoke_result_t<F&, std::uint8_t, std::uint16_t, std::string_view>>)
      routine_ = [r = std::move(routine)](std::uint8_t phase, std::uint16_t percent, std::string_view message) mutable {
        r(phase, percent, message);
        return false;
      };
    else
      routine_ = [r = std::move(routine)](std::uint8_t phase, std::uint16_t percent, std::string_view message) mutable {
        return static_cast<bool>(r(phase, percent, message));
      };
  }
  explicit operator bool() const { return static_cast<bool>(routine_); }
  // True when the routine asks to stop.
  bool operator()(std::uint8_t phase, std::uint16_t percent, std::string_view message) const {
    return routine_(phase, percent, message);
  }

 private:
  std::function<bool(std::uint8_t, std::uint16_t, std::string_view)> routine_;
};

struct RebuildSettings {
  // Records and index entries held in memory while sorting; beyond it,
  // sorted runs spill to unlinked scratch files in the table's directory. At
  // least 1 MiB is used. Outside the budget, memory grows only with the
  // number of data blocks (24 bytes each), of damaged block ranges, and of
  // records that share a key of a unique secondary index.
  std::size_t memoryBudget = std::size_t{256} << 20;
  // Receives progress, and may stop the rebuild (see nex::kCallbackProgress);
  // empty: nex::ReportProgress, which reaches the routine registered with
  // nex::RegisterCallback.
  ProgressRoutine progress;
};

// One row of the rebuild error table.
struct RebuildProblem {
  std::string role;  // header, data, index, free, block, file, table, slot, records, previous run
  std::int64_t firstBlock = -1;  // -1: not about a block
  std::int64_t lastBlock = -1;
  std::int64_t firstByte = -1;
  std::int64_t lastByte = -1;
  std::string message;
};

// Values of one field that the new structure could not take, and where they are.
struct DroppedValues {
  std::string field;   // the field's name in the table as it was
  std::uint64_t count = 0;  // records whose value did not make it into the new table
  std::string why;     // "not in the new structure", ...
};

struct RebuildReport {
  std::string table;                // paths of the files of this run
  std::string runFolder;            // the run's folder in the table's repair folder
  std::string backup;
  std::string keyViolationTable;
  std::string problemTable;
  std::string errorTable;
  bool headerFound = false;         // false: read with the descriptor's structure alone
  bool restructured = false;        // the new structure differs from the table's own
  std::uint64_t headerRecords = 0;  // the record count the header gave (when found)
  std::uint64_t salvaged = 0;       // records read = kept + keyViolations + problems
  std::uint64_t kept = 0;           // records in the new table
  std::uint64_t keyViolations = 0;  // records in the key-violation table
  std::uint64_t problems = 0;       // records in the problem table
  std::uint64_t unreadableBlocks = 0;  // blocks from which nothing could be taken as sound
  std::uint16_t restructureVersion = 0;
  std::uint32_t nextAutoInc = 0;
  bool backupIsCopy = false;        // the backup is a byte copy (no hard link was possible)
  // Earlier runs of this table that did not finish (interrupted or failed),
  // since the last one that did, as run folder names; each is also a
  // "previous run" row. This run rebuilt the table as it is now all the same.
  std::vector<std::string> unfinishedRuns;
  std::vector<DroppedValues> dropped;  // values of fields the new structure left out
  std::vector<RebuildProblem> rows;  // the rows written to the error table
};

// RvRebuildTable with settings and a report (which may be null).
RAVLIN_CXX_API nex::Result RebuildTableWith(const char* tableName, const char* driverType, const char* backupName,
                                            const char* keyViolationName, const char* problemName,
                                            const std::uint8_t* descriptor, const RebuildSettings& settings,
                                            RebuildReport* report);

// A descriptor and its seven arrays, owned together.
struct OwnedDescriptor {
  std::vector<std::uint8_t> bytes;  // Descriptor::kSize
  std::array<std::vector<std::uint8_t>, 7> arrays;
  std::uint8_t* data() { return bytes.data(); }
};

// Fills a descriptor as the desktop program does (counts, arrays, fill) for
// rebuilding `tableName` to the structure of `structureFrom` (the table
// itself when empty), with "Rebuild.DB" as the error table. A wait for the
// table is reported to `progress` (nex::kPhaseWaiting), or through
// nex::ReportProgress when it is empty; kCancelled when it is given up.
RAVLIN_CXX_API nex::Result MakeDescriptor(const std::string& tableName, const std::string& structureFrom,
                                          OwnedDescriptor& out, const ProgressRoutine& progress = {});

}  // namespace ravlin
