// The rebuilder: one rebuild of one table, phase by phase (the phase plan is
// at the top of rebuild.cpp). Its phases are in request.cpp (those that may
// still refuse the request: nothing of the run is written before they pass)
// and rebuild.cpp (the run itself: its folder, the backup, the salvage, the
// new table and the swap); the records the salvage hands over, and the
// candidates for the new table taken from them, in candidates.cpp. Inside
// the library only: RebuildTableWith (rebuild_api.h) is its door.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nex/errors.h"
#include "ravlin/api/progress.h"
#include "ravlin/descriptor/elements.h"
#include "ravlin/rebuild/keys.h"
#include "ravlin/rebuild/records.h"
#include "ravlin/rebuild_api.h"
#include "ravlin/repair/folder.h"
#include "ravlin/salvage/salvage.h"
#include "ravlin/verify/worker_pool.h"
#include "tambril/block.h"
#include "tambril/file_io.h"
#include "tambril/identity.h"
#include "tambril/item_pipe.h"
#include "tambril/sorter.h"
#include "tambril/structure.h"
#include "tambril/table_writer.h"
#include "tambril/value.h"

namespace ravlin::rebuild {

using tambril::Directory;
using tambril::ExternalSorter;
using tambril::InputFile;
using tambril::NewFile;
using repair::RepairFolder;
using repair::RunNote;
using repair::RunStage;

inline constexpr const char* kFunction = "RvRebuildTable";
inline constexpr std::size_t kMinBudget = std::size_t{1} << 20;
inline constexpr std::size_t kChunk = std::size_t{1} << 20;

// A report row for bytes [first, end) the device could not read; `when`
// completes the message.
RebuildProblem DeviceRow(std::uint64_t first, std::uint64_t end, const std::string& when);

// Progress of one phase: reported when the whole percentage changes, and
// again (the heartbeat) when it has not for a while.
class Phase {
 public:
  Phase(Operation& operation, std::uint8_t phase) : operation_(operation), phase_(phase) { percent(0); }
  void fraction(std::uint64_t done, std::uint64_t total) {
    percent(total == 0 ? 100u : static_cast<unsigned>(std::min<std::uint64_t>(done, total) * 100 / total));
  }
  // Maps done/total into [from, to) percent.
  void span(unsigned from, unsigned to, std::uint64_t done, std::uint64_t total) {
    const std::uint64_t part = total == 0 ? 0 : std::min<std::uint64_t>(done, total) * (to - from) / total;
    percent(from + static_cast<unsigned>(part));
  }
  void percent(unsigned p) {
    if (static_cast<int>(p) == shown_ || p > 100) {
      operation_.beat();
      return;
    }
    shown_ = static_cast<int>(p);
    // Phase 1 reads every block (index blocks included: the indexes are rebuilt from the records).
    static constexpr const char* kNames[] = {"Reading the header", "Reading every block", "Reading the records"};
    const char* message = phase_ <= 2 ? kNames[phase_] : "Writing the rebuilt table";
    operation_.report(phase_, static_cast<std::uint16_t>(p), message);
  }
  void finish() { percent(100); }

 private:
  Operation& operation_;
  std::uint8_t phase_;
  int shown_ = -1;
};

// A refusal before anything was written: the call's result.
struct Refusal {
  nex::Result code;
};

// What tells a file apart from the one that stood at its path before.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  static FileIdentity Of(const std::string& path) {
    FileIdentity id;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      id = {st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return id;
  }
  bool operator==(const FileIdentity&) const = default;
};

// Whether the structure has an autoincrement field.
bool HasAutoInc(const tambril::TableStructure& s);

// One rebuild of one table: run() takes it through the phases, and the
// salvage hands it the records it reads (SalvageSink).
class Rebuilder : public SalvageSink {
 public:
  Rebuilder(std::string table, const RebuildSettings& settings, Operation& operation, RebuildReport& report)
      : table_(std::move(table)), operation_(operation), report_(report) {
    budget_ = std::max(settings.memoryBudget, kMinBudget);
  }
  // The check reads members: it ends before they go, however the run ended.
  ~Rebuilder() { check_.reset(); }

  nex::Result run(const char* driverType, const char* backupName, const char* keyViolationName,
                  const char* problemName, const std::uint8_t* descriptor);

  // SalvageSink
  void good(const std::uint8_t* record) override;
  void goodAt(const std::uint8_t* record, const Origin& origin) override;
  void problem(const std::uint8_t* record, bool valid, const std::string& reason) override;

 private:
  // The phases, in order (see the top of this file).
  void checkRequest(const char* driverType, const char* backupName, const char* keyViolationName,
                    const char* problemName, const std::uint8_t* descriptor);
  void readHeader();
  void openRepairFolder();
  void findGeometry();
  void planStructure();
  void reviewEarlierRuns();
  void startRun();
  void abandonRun();
  void backUp();
  void salvage();
  void startCheck();
  void runCheck();
  void finishCheck();
  KeyPlan planKeys();
  void writeOutputs(const KeyPlan& plan);
  void swap();
  // A run that stopped before the swap, on an error or because the user
  // gave it up.
  enum class Stop { kFailed, kCancelled };
  void noteStop(Stop how, const std::string& why);

  [[noreturn]] void refuse(nex::Result code, const std::string& message) {
    nex::Fail(code, message);
    throw Refusal{code};
  }
  class ReferenceReader;
  struct EarlyTable;
  void startEarlyTable();
  void dropEarlyTable();
  void finishEarlyTable();
  std::uint32_t nextAutoInc() const;
  // `record`: the candidate, item_ its item.
  bool takeByReference(const Origin& origin, const std::uint8_t* record);
  void materialize();
  void addProblem(const std::uint8_t* record, const std::string& reason);
  void addKeyViolation(const std::uint8_t* record, const std::string& reason);
  void countLosses(const std::uint8_t* fileRecord, const std::vector<std::size_t>& failed);
  void reportLosses();
  std::string where() const { return std::string(kFunction) + ": " + table_; }

  std::string table_;
  Operation& operation_;
  RebuildReport& report_;
  std::size_t budget_;

  DescriptorContents contents_;
  std::string backupName_, keyViolationName_, problemName_;
  Geometry geometry_;
  tambril::TableStructure structure_;  // of the new table
  tambril::RecordLayout layout_;
  tambril::RecordLayout fileLayout_;
  std::vector<tambril::Index> indexes_;
  std::uint16_t primaryKeyBytes_ = 0;
  std::optional<tambril::KeyEncoder> primaryKey_;  // where primaryKeyBytes_ > 0

  std::unique_ptr<tambril::TableLock> tableLock_;
  std::unique_ptr<RepairFolder> folder_;
  std::unique_ptr<Directory> tableDir_;
  std::unique_ptr<Directory> runDir_;
  std::string run_;
  RunNote note_;
  std::vector<RebuildProblem> rows_;
  std::vector<RebuildProblem> unreadableRows_;  // byte ranges the device could not read
  // The check: what a verify of the table as it was finds, on a thread of
  // its own (startCheck()).
  std::unique_ptr<Beside> check_;
  bool checkHere_ = false;
  std::vector<RebuildProblem> checked_;
  std::exception_ptr checkFailed_;
  // Ranges the backup copy could not read from the table (zeros in the copy),
  // and those the header search could not read (the salvage reads them again).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> copyUnreadable_, headerUnreadable_;
  std::unique_ptr<Survey> survey_;
  std::unique_ptr<NewFile> newTable_;
  std::uint64_t nextAutoInc_ = 1;
  std::unique_ptr<Phase> writing_;
  bool replaced_ = false;  // the new table stands at the table's path

  std::unique_ptr<RecordConverter> converter_;
  std::unique_ptr<SideTable> side_;
  std::unique_ptr<ExternalSorter> candidates_;
  // Candidates are taken by reference while they come from sound blocks of
  // the backup in primary-key order (a healthy table's do): a bit per slot
  // of each block, read again from the backup when the records are wanted,
  // instead of a copy of every record. The first one that comes otherwise,
  // or a list that would outgrow its share of the budget, puts those taken
  // so far into candidates_, which takes every later one.
  struct SoundBlock {
    std::uint64_t position;
    std::uint64_t checksum;  // the block's stored XXH3-64, as first read
  };
  bool byReference_ = true;
  std::vector<SoundBlock> refBlocks_;
  std::vector<std::uint64_t> refSlots_;  // slotWords_ words per block: the slots taken
  std::size_t slotWords_ = 1;
  std::uint64_t refItems_ = 0;     // candidates taken by reference
  std::uint64_t refDistinct_ = 0;  // of them, with a primary key of their own
  // The item of the last one (its first primaryKeyBytes_ bytes are its
  // primary key): item_ and it swap places, so the key is never copied.
  std::vector<std::uint8_t> lastItem_;
  // A primary key that compares as a number (then lastItem_ is not kept):
  // the last key taken by reference, as that number.
  std::optional<tambril::NumberKey> numberKey_;
  std::int64_t lastNumber_ = 0;
  std::unique_ptr<InputFile> backupIn_;
  // The backup's checksum, taken beside the salvage (backUp()).
  struct BackupSum {
    std::unique_ptr<InputFile> in;
    std::uint64_t checksum = 0;
    bool known = false;
  };
  std::shared_ptr<BackupSum> backupSum_;
  std::unique_ptr<Beside> backupSumTask_;
  // The backup and the table as the salvage began to read the backup: a
  // program that writes to the table without its lock changes the table, and
  // the backup with it where the backup is the table's own file (a copy
  // where no second name could be made).
  FileIdentity backupIdentity_, tableIdentity_;
  std::vector<RebuildProblem> rereadRows_;  // reads of the backup that failed at first when it was read again
  std::unique_ptr<ExternalSorter> keyViolations_;
  std::unique_ptr<ExternalSorter> problems_;
  // The new table, written as the candidates come (startEarlyTable()).
  std::unique_ptr<EarlyTable> early_;
  bool writtenEarly_ = false;  // newTable_ holds the new table, written whole
  std::uint32_t maxAutoInc_ = 0;
  std::uint32_t sideMaxAutoInc_ = 0;
  std::vector<std::uint8_t> converted_, scratch_, item_, sideRecord_;
  std::vector<std::size_t> unmatched_;         // old fields the new structure leaves out
  std::vector<std::uint64_t> droppedCounts_;   // per unmatched_ entry: records with a value there
  std::map<std::size_t, std::uint64_t> unfit_;  // new field -> values that did not fit it
  std::vector<std::size_t> failed_;
};

// While the candidates come from sound blocks in primary-key order, each
// with a key of its own, they are the new table's records as they come: the
// table is written then, on a thread of its own beside the salvage, for as
// many records as the header counts. It is kept only when the salvage ends
// with exactly those (and the next autoincrement value as planned); then it
// is the table the usual way writes, byte for byte, after reading the
// backup again. Anything else drops it, temporary file and all, and the
// table is written the usual way. Tables with a unique index besides the
// primary key are not written early: which record keeps a key there is
// known only once all are in.
struct Rebuilder::EarlyTable {
  std::uint64_t records = 0;
  std::uint32_t nextAutoInc = 1;
  // Destroyed in reverse: the pipe's thread stops before the writer goes.
  std::unique_ptr<NewFile> file;
  std::unique_ptr<tambril::TableStreamWriter> writer;
  std::unique_ptr<tambril::ItemPipe> pipe;
};

// Reads the candidates taken by reference again from the backup, in the
// order they were taken, as the items candidates_ would hold (primary key,
// then the converted record). Consecutive blocks are read together. A block
// that no longer ends in the checksum it had, or whose checksum no longer
// holds, stops the rebuild: the backup changed under it.
class Rebuilder::ReferenceReader {
 public:
  explicit ReferenceReader(Rebuilder& r)
      : r_(r),
        bs_(r.geometry_.blockSize),
        slotBytes_(tambril::SlotBytes(r.fileLayout_.recordSize, r.geometry_.tableLevel)),
        slots_(tambril::SlotsPerDataBlock(bs_, r.fileLayout_.recordSize, r.geometry_.tableLevel)),
        item_(r.primaryKeyBytes_ + r.layout_.recordSize) {}

  // The next item; record() is then its record. `whole` false: the record
  // may stay where it was read, apart from the key.
  const std::uint8_t* next(bool whole = true) {
    while (block_ < r_.refBlocks_.size()) {
      if (block_ >= first_ + loaded_) load();
      const std::uint8_t* b = buffer_.data() + (block_ - first_) * bs_;
      const std::uint64_t* taken = r_.refSlots_.data() + block_ * r_.slotWords_;
      while (slot_ < slots_) {
        const std::size_t i = slot_++;
        if (!((taken[i / 64] >> (i % 64)) & 1)) continue;
        const std::uint8_t* record = b + tambril::kBlockHeaderSize + i * slotBytes_ + 1;
        std::uint8_t* out = item_.data() + r_.primaryKeyBytes_;
        // It converted without a loss when it was taken.
        if (!r_.converter_->identity()) r_.converter_->convert(record, out);
        else if (whole) std::memcpy(out, record, r_.layout_.recordSize);
        else out = const_cast<std::uint8_t*>(record);  // only read
        record_ = out;
        if (r_.primaryKeyBytes_)
          r_.primaryKey_->encode(out, item_.data());
        return item_.data();
      }
      ++block_;
      slot_ = 0;
    }
    return nullptr;
  }
  // Valid until the next call of next().
  const std::uint8_t* record() const { return record_; }

 private:
  void load();

  // Whether block k of the buffer is the block first read there.
  bool matches(std::size_t k) const;

  // Reads block k of the buffer on its own, a few times if need be: a
  // device that failed once may give it the next time.
  void readBlock(std::size_t k);

  static constexpr const char* kReread =
      " when the backup was read again for the new table; a later read gave what was first read there, so nothing "
      "is lost";

  Rebuilder& r_;
  std::size_t bs_, slotBytes_, slots_;
  std::vector<std::uint8_t> buffer_;
  std::size_t first_ = 0, loaded_ = 0;  // refBlocks_[first_, first_ + loaded_) are in buffer_
  std::size_t block_ = 0, slot_ = 0;    // where the next candidate is looked for
  std::vector<std::uint8_t> item_;
  const std::uint8_t* record_ = nullptr;  // the last one's record: in item_ or in buffer_
};

}  // namespace ravlin::rebuild
