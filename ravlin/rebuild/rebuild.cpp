// RvGetCRTblDescCount, RvFillCRTblDesc and RvRebuildTable.
//
// A rebuild never writes to the table it rebuilds, and never replaces or
// deletes what an earlier run left. It works in a run folder of its own in
// the table's repair folder (repair_api.h), in phases, each finished (written
// and synced) before the next begins:
//   check     the request: descriptor, names, the table's header; nothing is
//             written when it fails;
//   open      the repair folder, locked against other rebuilds and restores
//             of the same table; earlier runs that did not finish are found
//             (and their temporary files removed) to be reported;
//   start     a new run folder and its note ("started");
//   back up   the table itself, hard-linked into the run folder as the
//             backup (a copy where no link is possible), synced; the note
//             says "backed-up";
//   salvage   every block surveyed and every readable record taken, from the
//             backup;
//   keys      which records the new table keeps (primary and unique keys);
//   output    the new table under a temporary name beside the table, then
//             the key-violation, problem and error tables in the run folder;
//   swap      the note says "replacing", the new table is renamed over the
//             table, and the note says "done" with the counts.
// The table path therefore always holds the old table or the complete new
// one, and the backup is the old table, byte for byte. A run that stops on an
// error notes "failed" and why, one the user cancels (a progress routine that
// answers nonzero, before the swap) "cancelled"; one that is killed keeps the
// stage it reached. The next run reports any of them and rebuilds the table
// as it is then.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "nex/callback.h"
#include "ravlin/verify/worker_pool.h"
#include "ravlin/descriptor/elements.h"
#include "ravlin/api/operations.h"
#include "ravlin/api/progress.h"
#include "ravlin/rebuild_api.h"
#include "tambril/file_io.h"
#include "ravlin/rebuild/keys.h"
#include "ravlin/rebuild/records.h"
#include "tambril/sorter.h"
#include "ravlin/rebuild/tables.h"
#include "tambril/table_writer.h"
#include "ravlin/repair/folder.h"
#include "ravlin/salvage/salvage.h"
#include "ravlin/api/table_access.h"
#include "ravlin/verify/findings.h"
#include "tambril/block.h"
#include "tambril/coding.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/identity.h"
#include "tambril/item_pipe.h"
#include "tambril/large_memory.h"
#include "tambril/table_writer.h"
#include "tambril/value.h"
#include "tambril/text.h"

namespace ravlin {

using tambril::BaseName;
using tambril::CopyInto;
using tambril::Directory;
using tambril::DirectoryOf;
using tambril::ExternalSorter;
using tambril::InputFile;
using tambril::NewFile;
using tambril::SyncFile;
using tambril::TableStreamWriter;
namespace {

using namespace rebuild;
using repair::RepairFolder;
using repair::RunNote;

constexpr const char* kFunction = "RvRebuildTable";
constexpr std::size_t kMinBudget = std::size_t{1} << 20;
constexpr std::size_t kChunk = std::size_t{1} << 20;

// A report row for bytes [first, end) the device could not read; `when`
// completes the message.
RebuildProblem DeviceRow(std::uint64_t first, std::uint64_t end, const std::string& when) {
  RebuildProblem p;
  p.role = "device";
  p.firstByte = static_cast<std::int64_t>(first);
  p.lastByte = static_cast<std::int64_t>(end - 1);
  p.message = "bytes " + std::to_string(first) + " to " + std::to_string(end - 1) +
              " could not be read (the device reported an error)" + when;
  return p;
}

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

bool HasAutoInc(const tambril::TableStructure& s) {
  return std::any_of(s.fields.begin(), s.fields.end(),
                     [](const tambril::Field& f) { return f.type == tambril::FieldType::kAutoInc; });
}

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

// ---------------------------------------------------------------------------
// Records, as salvage hands them over.

void Rebuilder::good(const std::uint8_t* record) { goodAt(record, Origin{}); }

void Rebuilder::goodAt(const std::uint8_t* record, const Origin& origin) {
  ++report_.salvaged;
  // A record of the same layout is used where it lies: a copy read back at
  // once would wait for the copy's stores.
  const std::uint8_t* converted = record;
  if (!converter_->identity()) {
    converted_.resize(layout_.recordSize);
    failed_.clear();
    const auto lost = converter_->convert(record, converted_.data(), &failed_);
    countLosses(record, failed_);
    if (lost) {
      addProblem(converted_.data(), "the record does not fit the new structure: " + *lost);
      return;
    }
    converted = converted_.data();
  }
  if (auto why = tambril::CheckValidity(structure_, layout_, converted)) {
    addProblem(converted, *why);
    return;
  }
  maxAutoInc_ = std::max(maxAutoInc_, MaxAutoInc(structure_, layout_, converted));
  // The item, the record behind its primary key, sorts by primary key, then
  // in salvage order.
  auto putItem = [&](std::uint8_t* to) {
    if (primaryKeyBytes_) primaryKey_->encode(converted, to);
    std::memcpy(to + primaryKeyBytes_, converted, layout_.recordSize);
  };
  item_.resize(primaryKeyBytes_ + layout_.recordSize);
  putItem(item_.data());
  if (byReference_ && !takeByReference(origin, converted)) {
    dropEarlyTable();
    materialize();
  }
  if (!byReference_) candidates_->add(item_.data());
  if (early_) {
    if (refDistinct_ != refItems_) {
      dropEarlyTable();  // a key violation: the table keeps fewer records than planned
    } else {
      try {
        // Encoded again where it goes: a copy of item_ would wait for the
        // key's stores to be done.
        putItem(early_->pipe->next());
      } catch (...) {
        dropEarlyTable();  // the usual way meets it again, and reports it
      }
    }
  }
  if (byReference_ && primaryKeyBytes_ && !numberKey_) lastItem_.swap(item_);  // taken by reference: its key is the last
}

void Rebuilder::startEarlyTable() {
  if (!geometry_.headerFound || HasUniqueSecondaryIndex(indexes_)) return;
  const std::uint64_t records = geometry_.header.recordCount;
  const std::uint64_t slots =
      tambril::SlotsPerDataBlock(geometry_.blockSize, fileLayout_.recordSize, geometry_.tableLevel);
  // A count the sound data blocks cannot hold is not planned for.
  if (records == 0 || records > survey_->goodData().size() * slots) return;
  auto early = std::make_unique<EarlyTable>();
  early->records = records;
  early->nextAutoInc = nextAutoInc();
  try {
    early->file = std::make_unique<NewFile>(table_, *tableDir_);
    early->file->replaceOnly(*tableLock_);
    // Its blocks are written on the pipe's thread, but its indexes when it
    // is finished, here: that may take long.
    early->writer = std::make_unique<tambril::TableStreamWriter>(*early->file, structure_, records, geometry_.tableId,
                                                                 early->nextAutoInc, budget_ / 2, tableDir_->path(),
                                                                 [] { KeepReporting(); });
    tambril::TableStreamWriter* writer = early->writer.get();
    const std::size_t keyBytes = primaryKeyBytes_, itemBytes = primaryKeyBytes_ + layout_.recordSize;
    early->pipe = std::make_unique<tambril::ItemPipe>(itemBytes, [=](const std::uint8_t* p, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i, p += itemBytes) writer->add(p + keyBytes, keyBytes ? p : nullptr);
    });
  } catch (...) {
    return;  // the usual way meets it again, and reports it
  }
  early_ = std::move(early);
}

void Rebuilder::dropEarlyTable() { early_.reset(); }

void Rebuilder::finishEarlyTable() {
  if (!early_) return;
  if (!byReference_ || refItems_ != early_->records || refDistinct_ != refItems_ ||
      nextAutoInc() != early_->nextAutoInc) {
    dropEarlyTable();
    return;
  }
  try {
    early_->pipe->finish();
    early_->writer->finish();
  } catch (const tambril::Error& e) {
    dropEarlyTable();  // the usual way meets it again, and reports it
    if (e.kind() == tambril::ErrorKind::kCancelled) throw;
    return;
  } catch (...) {
    dropEarlyTable();
    return;
  }
  newTable_ = std::move(early_->file);
  writtenEarly_ = true;
  dropEarlyTable();
}

std::uint32_t Rebuilder::nextAutoInc() const {
  if (!HasAutoInc(structure_)) return 1;
  std::uint64_t next = std::max<std::uint64_t>(1, std::uint64_t{maxAutoInc_} + 1);
  if (geometry_.headerFound) next = std::max<std::uint64_t>(next, geometry_.header.nextAutoInc);
  if (contents_.nextAutoInc) next = std::max<std::uint64_t>(next, *contents_.nextAutoInc);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(next, 0x80000000u));
}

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
  void load() {
    KeepReporting();  // a materialize() reads them all without a report of its own
    const auto& blocks = r_.refBlocks_;
    first_ = block_;
    loaded_ = 1;
    const std::size_t most = std::max<std::size_t>(1, kChunk / bs_);
    while (loaded_ < most && first_ + loaded_ < blocks.size() &&
           blocks[first_ + loaded_].position == blocks[first_].position + loaded_)
      ++loaded_;
    tambril::ResizePrefaulted(buffer_, loaded_ * bs_);
    const std::uint64_t offset = blocks[first_].position * bs_;
    bool whole = false;
    try {
      whole = r_.backupIn_->read(offset, buffer_.data(), buffer_.size()) == buffer_.size();
    } catch (const tambril::Error&) {
      // Read block by block below; the range is named in the report.
      r_.rereadRows_.push_back(DeviceRow(offset, offset + buffer_.size(), kReread));
    }
    for (std::size_t k = 0; k < loaded_; ++k)
      if (!whole || !matches(k)) readBlock(k);
  }

  // Whether block k of the buffer is the block first read there.
  bool matches(std::size_t k) const {
    const std::uint8_t* b = buffer_.data() + k * bs_;
    std::uint64_t checksum = 0;
    std::memcpy(&checksum, b + bs_ - tambril::kChecksumSize, tambril::kChecksumSize);
    return checksum == r_.refBlocks_[first_ + k].checksum && tambril::ChecksumHolds(b, bs_);
  }

  // Reads block k of the buffer on its own, a few times if need be: a
  // device that failed once may give it the next time.
  void readBlock(std::size_t k) {
    const std::uint64_t position = r_.refBlocks_[first_ + k].position;
    bool failed = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      try {
        if (r_.backupIn_->read(position * bs_, buffer_.data() + k * bs_, bs_) == bs_ && matches(k)) {
          if (failed) r_.rereadRows_.push_back(DeviceRow(position * bs_, (position + 1) * bs_, kReread));
          return;
        }
      } catch (const tambril::Error&) {
        failed = true;
      }
    }
    throw tambril::Error(tambril::ErrorKind::kIo,
                         r_.report_.backup + ": block " + std::to_string(position) +
                             (failed ? " could not be read again"
                                     : " read differently the second time: the backup changed while the rebuild "
                                       "read it (a program writing to the table without its lock, or a failing "
                                       "device)") +
                             "; the table was not replaced");
  }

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

// Takes the candidate in item_ by reference; false when it cannot be: it
// is not from a sound block, it comes before the last one in key order, or
// the list is full. (Equal keys stay in salvage order, as the sort keeps them.)
bool Rebuilder::takeByReference(const Origin& origin, const std::uint8_t* record) {
  if (!origin.sound) return false;
  bool distinct = true;
  // From the record where it lies: item_'s copy was just written.
  const std::int64_t number = numberKey_ ? numberKey_->of(record) : 0;
  if (primaryKeyBytes_ && refItems_ > 0) {
    const int c = numberKey_ ? (lastNumber_ > number) - (lastNumber_ < number)
                             : tambril::CompareBytes(lastItem_.data(), item_.data(), primaryKeyBytes_);
    if (c > 0) return false;
    distinct = c < 0;
  }
  const std::size_t slot = origin.slot;
  if (slot / 64 >= slotWords_) return false;
  if (refBlocks_.empty() || refBlocks_.back().position != origin.position) {
    // Doubling may take twice what is held: the list stays under budget/8.
    if ((refBlocks_.size() + 1) * (sizeof(SoundBlock) + slotWords_ * sizeof(std::uint64_t)) > budget_ / 16)
      return false;
    refBlocks_.push_back({origin.position, origin.checksum});
    refSlots_.resize(refSlots_.size() + slotWords_, 0);
  }
  refSlots_[(refBlocks_.size() - 1) * slotWords_ + slot / 64] |= std::uint64_t{1} << (slot % 64);
  ++refItems_;
  if (distinct) ++refDistinct_;
  lastNumber_ = number;
  return true;
}

// From here on every candidate is copied into candidates_, those taken by
// reference first, in their order.
void Rebuilder::materialize() {
  {
    ReferenceReader reader(*this);
    while (const std::uint8_t* item = reader.next()) candidates_->add(item);
  }
  byReference_ = false;
  std::vector<SoundBlock>().swap(refBlocks_);
  std::vector<std::uint64_t>().swap(refSlots_);
}

void Rebuilder::problem(const std::uint8_t* record, bool valid, const std::string& reason) {
  ++report_.salvaged;
  scratch_.assign(record, record + fileLayout_.recordSize);
  std::string why = reason;
  if (!valid) {
    const std::string changes = Sanitize(geometry_.structure.fields, fileLayout_, scratch_.data());
    if (!changes.empty()) why += " [stored here with: " + changes + "]";
  }
  converted_.resize(layout_.recordSize);
  failed_.clear();
  if (auto lost = converter_->convert(scratch_.data(), converted_.data(), &failed_))
    why += " [does not fit the new structure: " + *lost + "]";
  countLosses(scratch_.data(), failed_);
  addProblem(converted_.data(), why);
}

void Rebuilder::countLosses(const std::uint8_t* fileRecord, const std::vector<std::size_t>& failed) {
  for (std::size_t i = 0; i < unmatched_.size(); ++i)
    if (tambril::FieldPresent(fileRecord, unmatched_[i])) ++droppedCounts_[i];
  for (std::size_t f : failed) ++unfit_[f];
}

void Rebuilder::addProblem(const std::uint8_t* record, const std::string& reason) {
  ++report_.problems;
  sideRecord_.resize(side_->recordSize());
  side_->build(record, reason, sideRecord_.data());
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

// ---------------------------------------------------------------------------
// Phases.

void Rebuilder::checkRequest(const char* driverType, const char* backupName, const char* keyViolationName,
                             const char* problemName, const std::uint8_t* descriptor) {
  try {
    contents_ = DecodeDescriptor(descriptor);
  } catch (const DescriptorError& e) {
    refuse(nex::kInvalidParameter, std::string(kFunction) + ": the structure descriptor: " + e.what());
  }
  if (contents_.tableName != table_)
    refuse(nex::kInvalidParameter, std::string(kFunction) + ": the descriptor is for table \"" + contents_.tableName +
                                       "\", not \"" + table_ + "\"");
  if (tambril::AsciiLower(driverType) != "tambril" || tambril::AsciiLower(contents_.driverType) != "tambril")
    refuse(nex::kInvalidParameter, std::string(kFunction) + ": driver type \"" + driverType + "\" (descriptor: \"" +
                                       contents_.driverType + "\") is not TAMBRIL");
  if (InRepairFolder(table_))
    refuse(nex::kInvalidParameter, where() + ": lies inside a repair folder: it is a backup or side table of an "
                                             "earlier run, kept as it is; copy it elsewhere to work on it");
  // The run's files: plain, distinct names, none of them the run's own note
  // or a temporary file's.
  std::vector<std::string> seen;
  for (const char* name : {backupName, keyViolationName, problemName, contents_.errorTable.c_str()}) {
    const std::string n(name);
    if (n.empty() || n.size() > 255 || n.find('/') != std::string::npos || n == "." || n == "..")
      refuse(nex::kInvalidParameter, std::string(kFunction) + ": \"" + n + "\" is not a plain file name");
    if (n == repair::kNoteName || (n.size() >= 6 && n.compare(n.size() - 6, 6, tambril::kTemporarySuffix) == 0))
      refuse(nex::kInvalidParameter, std::string(kFunction) + ": \"" + n +
                                         "\" is a name the rebuild keeps for its own files");
    for (const std::string& other : seen)
      if (tambril::AsciiLower(other) == tambril::AsciiLower(n))
        refuse(nex::kInvalidParameter, std::string(kFunction) + ": the side table \"" + n + "\" is named twice");
    seen.push_back(n);
  }
  backupName_ = backupName;
  keyViolationName_ = keyViolationName;
  problemName_ = problemName;
}

void Rebuilder::readHeader() {
  std::unique_ptr<tambril::InputFile> file;
  if (nex::Result r = OpenFile(table_, kFunction, file)) throw Refusal{r};
  std::vector<std::string> problems;
  auto found = tambril::FindHeader(*file, &problems);
  // A sound copy passed its checksums, so it was read whole; what else could
  // not be read is the salvage's to go around. Without one, an unreadable
  // part may be where the header was: nothing to go on.
  headerUnreadable_ = file->unreadable();
  if (!found && file->changed())
    refuse(nex::kIoError, where() + ": part of the file could not be read (another program cut it short, or the "
                                    "device failed); nothing was changed");
  if (found) geometry_ = GeometryOf(*found);
  geometry_.headerProblems = problems;
  if (!found)
    for (const std::string& p : problems)
      if (p.find(tambril::kNewerLevel) != std::string::npos)
        refuse(nex::kNotATable, where() + ": " + p + "; a table of another level is not rebuilt, and was left as it is");
}

void Rebuilder::openRepairFolder() {
  const std::string directory = DirectoryOf(table_);
  if (!tambril::MayAccess(directory, W_OK | X_OK))
    refuse(nex::kAccessDenied, where() + ": its directory " + directory + " cannot be written (" +
                                   std::strerror(errno) + "); a rebuild writes the new table and its repair folder "
                                   "there, so nothing was changed");
  tableDir_ = std::make_unique<Directory>(DirectoryOf(table_));
  folder_ = std::make_unique<RepairFolder>(table_, true);
  if (!folder_->lock())
    refuse(nex::kAccessDenied, where() + ": another rebuild or restore of this table is running");
  // A new table that a killed run left half-written beside the table.
  tableDir_->removeLeftovers({BaseName(table_)});
}

void Rebuilder::findGeometry() {
  Phase header(operation_, nex::kPhaseHeader);
  if (!geometry_.headerFound) {
    InputFile in(table_);
    if (auto why = GuessGeometry(in, contents_.structure, geometry_,
                                 [&](std::uint64_t done) { header.fraction(done, in.size()); }))
      refuse(geometry_.blockSize == 0 && why->find("no block") != std::string::npos ? nex::kNotATable
                                                                                     : nex::kInvalidParameter,
             where() + ": " + *why + "; nothing was changed");
  }
  header.finish();
  report_.headerFound = geometry_.headerFound;
  report_.headerRecords = geometry_.headerFound ? geometry_.header.recordCount : 0;
}

void Rebuilder::planStructure() {
  // The descriptor's structure, with the file's block size and code page
  // where the descriptor leaves them out.
  structure_ = contents_.structure;
  if (!contents_.blockSize) structure_.blockSize = geometry_.structure.blockSize;
  if (!contents_.codePage) structure_.codePage = geometry_.structure.codePage;
  if (geometry_.headerFound) {
    const std::uint16_t version = geometry_.structure.restructureVersion;
    const bool same = SameStructure(structure_, geometry_.structure);
    report_.restructured = !same;
    structure_.restructureVersion = same ? version : static_cast<std::uint16_t>(std::min(version + 1, 0xFFFF));
  } else {
    structure_.restructureVersion = contents_.restructureVersion.value_or(1);
  }
  try {
    tambril::ValidateStructure(structure_);
  } catch (const tambril::Error& e) {
    refuse(nex::kInvalidParameter, where() + ": the new structure: " + e.what());
  }
  layout_ = tambril::LayoutOf(structure_.fields);
  fileLayout_ = tambril::LayoutOf(geometry_.structure.fields);
  indexes_ = tambril::AllIndexes(structure_);
  primaryKeyBytes_ = structure_.keyFields ? tambril::KeyBytes(structure_, indexes_.front()) : 0;
  if (primaryKeyBytes_) {
    primaryKey_.emplace(structure_, layout_, indexes_.front());
    numberKey_ = tambril::NumberKey::Of(structure_, layout_, indexes_.front());
  }
  converter_ = std::make_unique<RecordConverter>(geometry_.structure, structure_);
  side_ = std::make_unique<SideTable>(structure_);
  unmatched_ = converter_->unmatched();
  droppedCounts_.assign(unmatched_.size(), 0);
}

void Rebuilder::reviewEarlierRuns() {
  // Runs newer than the last one that finished have not been reported by a
  // finished run; this one reports them. Their folders stay as they are,
  // but for temporary files a killed run left half-written.
  for (const std::string& name : folder_->runs()) {
    bool hasNote = false;
    const RunNote note = folder_->note(name, &hasNote);
    if (hasNote && note.stage == "done") break;
    const std::string path = folder_->runPath(name);
    try {
      const std::unique_ptr<Directory> dir = folder_->openRun(name);
      std::vector<std::string> names = {repair::kNoteName};
      for (const std::string* n : {&note.backup, &note.keyViolations, &note.problems, &note.errors})
        if (!n->empty()) names.push_back(*n);
      dir->removeLeftovers(names);
    } catch (const tambril::Error&) {
    }
    report_.unfinishedRuns.push_back(name);
    rows_.push_back(Note("previous run", repair::UnfinishedRunText(table_, path, name, note, hasNote) +
                                             "; the table as it is now was rebuilt"));
  }
  for (const std::string& p : geometry_.headerProblems)
    rows_.push_back(Note("header", p + (geometry_.headerFound ? "; the other copy was used" : "")));
  if (!geometry_.headerFound) {
    char id[24];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(geometry_.tableId));
    rows_.push_back(Note("header", "no header copy could be read: the records were read with the structure given, "
                                   "block size " + std::to_string(geometry_.blockSize) + ", table identifier " + id));
  }
}

void Rebuilder::startRun() {
  run_ = folder_->newRun();
  const std::string path = folder_->runPath(run_);
  try {
    folder_->directory().sync();
    runDir_ = folder_->openRun(run_);
  } catch (const tambril::Error&) {
    abandonRun();
    throw;
  }
  report_.runFolder = path;
  report_.backup = path + "/" + backupName_;
  report_.keyViolationTable = path + "/" + keyViolationName_;
  report_.problemTable = path + "/" + problemName_;
  report_.errorTable = path + "/" + contents_.errorTable;
  note_.kind = "rebuild";
  note_.stage = "started";
  note_.backup = backupName_;
  note_.keyViolations = keyViolationName_;
  note_.problems = problemName_;
  note_.errors = contents_.errorTable;
  try {
    folder_->writeNote(run_, note_);
  } catch (const tambril::Error&) {
    abandonRun();
    throw;
  }
}

void Rebuilder::abandonRun() {
  // A run folder that holds not even its note tells nothing of the run (it
  // failed before it began): it goes, while still empty, and with it the
  // run. One that holds its note keeps it, to be noted as failed.
  runDir_.reset();
  if (folder_->removeEmptyRun(run_)) run_.clear();
}

void Rebuilder::backUp() {
  // The table itself becomes the backup: the rebuild never writes to it, and
  // replaces it by a rename, so a second name keeps it as it is. Its data is
  // synced once, and the new name with its folder.
  // The second name is given to the locked file itself, never to whatever
  // a path to the table names now.
  const InputFile table(tableLock_->fd(), table_);
  if (tambril::LinkOpenFile(tableLock_->fd(), table_, *runDir_, backupName_)) {
    SyncFile(report_.backup);
    // Its checksum, for a restore to know it unchanged, is taken beside the
    // salvage and noted with the counts.
    backupSum_ = std::make_shared<BackupSum>();
    backupSum_->in = std::make_unique<InputFile>(tableLock_->fd(), table_);
    auto sum = backupSum_;
    auto take = [sum] {
      try {
        sum->checksum = tambril::FileChecksum(*sum->in);
        sum->known = true;
      } catch (...) {
        // An unreadable backup is noted without a checksum.
      }
    };
    try {
      backupSumTask_ = std::make_unique<Beside>(take);
    } catch (const std::system_error&) {
      take();  // no thread to be had (a process limit): here, first
    }
  } else {
    report_.backupIsCopy = true;
    NewFile copy(report_.backup, *runDir_, table_);
    copyUnreadable_ = CopyInto(table, copy, &note_.backupChecksum);
    copy.commit();
    note_.backupKnown = copyUnreadable_.empty();
  }
  note_.backupSize = table.size();
  runDir_->sync();
  note_.stage = "backed-up";
  folder_->writeNote(run_, note_);
}

void Rebuilder::salvage() {
  // Everything is read from the backup: it is the table as it was, whatever
  // happens at the table's path meanwhile.
  backupIdentity_ = FileIdentity::Of(report_.backup);
  tableIdentity_ = FileIdentity::Of(table_);
  backupIn_ = std::make_unique<InputFile>(*runDir_, backupName_);
  if (!report_.backupIsCopy && !backupIn_->sameFileAs(tableLock_->fd()))
    throw tambril::Error(tambril::ErrorKind::kIo, report_.backup + ": is not the table's file the rebuild kept "
                                                                   "(something replaced it in the run folder); the "
                                                                   "table was not replaced");
  const InputFile& in = *backupIn_;
  slotWords_ = (tambril::SlotsPerDataBlock(geometry_.blockSize, fileLayout_.recordSize, geometry_.tableLevel) + 63) / 64;
  startCheck();
  survey_ = std::make_unique<Survey>(geometry_, in.size());
  {
    Phase blocks(operation_, nex::kPhaseIndexes);
    std::vector<std::uint8_t> chunk;
    tambril::ResizePrefaulted(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, in.size())));
    std::uint64_t at = 0;
    while (at < in.size()) {
      // A block the device cannot read is surveyed as zeros: unreadable,
      // and named; the salvage goes on around it.
      const std::size_t n = in.readAround(at, chunk.data(), chunk.size(), geometry_.blockSize);
      if (n == 0) break;
      survey_->consume(at, chunk.data(), n);
      at += n;
      blocks.fraction(at, in.size());
      if (n < chunk.size()) break;
    }
    survey_->finish(at);
    blocks.finish();
  }
  {
    // Room for every sound block's place in the list of records taken by
    // reference, as far as its budget goes (see takeByReference).
    const std::size_t most = std::min<std::size_t>(
        survey_->goodData().size(), budget_ / 16 / (sizeof(SoundBlock) + slotWords_ * sizeof(std::uint64_t)));
    tambril::ReservePrefaulted(refBlocks_, most);
    tambril::ReservePrefaulted(refSlots_, most * slotWords_);
  }
  // Records that share a primary key keep their salvage order (the sort is stable).
  candidates_ = std::make_unique<ExternalSorter>(primaryKeyBytes_ + layout_.recordSize, primaryKeyBytes_,
                                                 budget_ / 2, tableDir_->path());
  keyViolations_ = std::make_unique<ExternalSorter>(side_->recordSize(), 0, budget_ / 16, tableDir_->path());
  problems_ = std::make_unique<ExternalSorter>(side_->recordSize(), 0, budget_ / 16, tableDir_->path());
  startEarlyTable();
  Phase data(operation_, nex::kPhaseData);
  const std::uint64_t total =
      survey_->goodData().size() + survey_->damagedData().size() + (survey_->partialBytes() ? 1 : 0);
  std::uint64_t done = 0;
  Extract(*survey_, geometry_,
          [&](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
            return in.readAround(offset, out, size, geometry_.blockSize);
          },
          *this, [&] { data.fraction(++done, total); });
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = copyUnreadable_;
  ranges.insert(ranges.end(), in.unreadable().begin(), in.unreadable().end());
  for (const auto& [first, end] : ranges) {
    // The blocks there are also surveyed (as zeros) and counted once, there.
    RebuildProblem p = DeviceRow(first, end, ": the blocks there were taken as unreadable, and the records they held "
                                             "are lost");
    p.firstBlock = static_cast<std::int64_t>(first / geometry_.blockSize);
    p.lastBlock = static_cast<std::int64_t>((end - 1) / geometry_.blockSize);
    unreadableRows_.push_back(std::move(p));
  }
  for (const auto& [first, end] : headerUnreadable_)
    unreadableRows_.push_back(DeviceRow(first, end, " while the table's header was looked for; the salvage read them "
                                                    "again from the backup"));
  finishEarlyTable();
  data.finish();
  candidates_->finish();
}

// What a verify would find is what this run repairs: each finding is a row,
// so a table rated damaged never gives a rebuild that reports nothing, and a
// sound one gives none. (Without a header the table is damaged by
// definition, and the salvage's own rows say how.) The check reads the
// backup on the other core, on one thread, while the salvage and the writing
// of the new table go on here; its rows are wanted once the table is written.
// It ends early when the run is cancelled.
void Rebuilder::runCheck() {
  try {
    const QuietProgress quiet;  // the rebuild reports its own phases
    const InputFile own(*runDir_, backupName_);
    ProblemLog found;
    for (const std::string& p : geometry_.headerProblems) found.add({"header", {}, {}, {}, p});
    CheckTableFile(own, geometry_.header, found, nullptr, false);
    for (const Problem& p : found.rows()) {
      RebuildProblem row;
      row.role = "repaired";
      if (p.block) row.firstBlock = row.lastBlock = static_cast<std::int64_t>(*p.block);
      row.message = p.kind + (p.index.empty() ? "" : " " + p.index) +
                    (p.slot ? ", slot " + std::to_string(*p.slot) : "") + ": " + p.message;
      checked_.push_back(std::move(row));
    }
    if (found.count() > found.rows().size()) {
      RebuildProblem row;
      row.role = "repaired";
      row.message = std::to_string(found.count() - found.rows().size()) + " further problems are not listed";
      checked_.push_back(std::move(row));
    }
    for (const auto& [first, end] : own.unreadable())
      checked_.push_back(DeviceRow(first, end, " while the table was checked"));
  } catch (...) {
    checkFailed_ = std::current_exception();
  }
}

void Rebuilder::startCheck() {
  if (!geometry_.headerFound) return;
  try {
    check_ = std::make_unique<Beside>([this] { runCheck(); });
  } catch (const std::system_error&) {
    checkHere_ = true;  // no thread to be had (a limit on the user's processes): it runs when wanted
  }
}

void Rebuilder::finishCheck() {
  if (check_) {
    check_->waitReporting();
    check_.reset();
  }
  if (checkHere_) {
    checkHere_ = false;
    runCheck();
  }
  if (checkFailed_) std::rethrow_exception(checkFailed_);
}

KeyPlan Rebuilder::planKeys() {
  writing_ = std::make_unique<Phase>(operation_, nex::kPhaseRebuild);
  KeyPlan plan;
  if (byReference_ && !HasUniqueSecondaryIndex(indexes_)) {
    // The candidates came in key order: those with a key of their own are
    // counted already, and nothing else can conflict.
    plan.candidates = refDistinct_;
  } else if (byReference_) {
    ReferenceReader reader(*this);
    plan = PlanKeys(structure_, indexes_, primaryKeyBytes_, [&] { return reader.next(); }, budget_ / 2,
                    tableDir_->path(), [&](std::uint64_t seen) { writing_->span(0, 20, seen, refItems_); });
  } else {
    const std::uint64_t count = candidates_->count();
    plan = PlanKeys(structure_, indexes_, primaryKeyBytes_, [&] { return candidates_->next(); }, budget_ / 2,
                    tableDir_->path(), [&](std::uint64_t seen) { writing_->span(0, 20, seen, count); });
  }
  writing_->percent(20);
  return plan;
}

void Rebuilder::writeOutputs(const KeyPlan& plan) {
  Phase& writing = *writing_;
  if (HasAutoInc(structure_)) nextAutoInc_ = nextAutoInc();

  // The new table, under a temporary name beside the table until the swap.
  if (!writtenEarly_) {
    newTable_ = std::make_unique<NewFile>(table_, *tableDir_);
    newTable_->replaceOnly(*tableLock_);
    std::uint64_t blocksWritten = 0;
    std::unique_ptr<TableStreamWriter> writer;
    writer = std::make_unique<TableStreamWriter>(*newTable_, structure_, plan.keep(), geometry_.tableId,
                                                 static_cast<std::uint32_t>(nextAutoInc_), budget_ / 2,
                                                 tableDir_->path(),
                                                 [&] { writing.span(20, 90, ++blocksWritten, writer->bodyBlocks()); });
    std::unique_ptr<ReferenceReader> reader;
    if (byReference_) reader = std::make_unique<ReferenceReader>(*this);
    else candidates_->rewind();
    const auto nextItem = [&] { return reader ? reader->next(false) : candidates_->next(); };
    std::vector<std::uint8_t> previousKey;
    std::uint64_t ordinal = 0;
    std::size_t next = 0;
    bool first = true;
    while (const std::uint8_t* item = nextItem()) {
      const std::uint8_t* record = reader ? reader->record() : item + primaryKeyBytes_;
      if (primaryKeyBytes_) {
        if (!first && tambril::CompareBytes(item, previousKey.data(), primaryKeyBytes_) == 0) {
          addKeyViolation(record, "its primary key (" + KeyText(structure_, layout_, indexes_.front(), record) +
                                      ") is already held by a record kept in the table");
          continue;
        }
        previousKey.resize(primaryKeyBytes_);
        std::memcpy(previousKey.data(), item, primaryKeyBytes_);
      }
      first = false;
      if (next < plan.rejected.size() && plan.rejected[next].ordinal == ordinal) {
        const tambril::Index& x = indexes_[plan.rejected[next].index];
        addKeyViolation(record, "its key in the unique index \"" + x.name + "\" (" +
                                    KeyText(structure_, layout_, x, record) +
                                    ") is already held by a record kept in the table");
        ++next;
      } else {
        writer->add(record, primaryKeyBytes_ ? item : nullptr);
      }
      ++ordinal;
    }
    writer->finish();
  }
  report_.kept = plan.keep();
  candidates_.reset();
  newTable_->sync();
  writing.percent(90);

  // The side tables and the error table, each complete under its final name.
  const auto sideNext = static_cast<std::uint32_t>(
      HasAutoInc(side_->structure()) ? std::min<std::uint64_t>(std::uint64_t{sideMaxAutoInc_} + 1, 0x80000000u) : 1);
  WriteSpooled(report_.keyViolationTable, *runDir_, side_->structure(), *keyViolations_, sideNext, budget_ / 4,
               tableDir_->path(), table_);
  writing.percent(93);
  WriteSpooled(report_.problemTable, *runDir_, side_->structure(), *problems_, sideNext, budget_ / 4,
               tableDir_->path(), table_);
  writing.percent(96);

  std::uint64_t unreadable = 0;
  for (const RebuildProblem& p : survey_->findings())
    if (p.role != "slot" && p.role != "device" && p.firstBlock >= 0)
      unreadable += static_cast<std::uint64_t>(p.lastBlock - p.firstBlock + 1);
  finishCheck();
  rows_.insert(rows_.end(), checked_.begin(), checked_.end());
  rows_.insert(rows_.end(), unreadableRows_.begin(), unreadableRows_.end());
  rows_.insert(rows_.end(), rereadRows_.begin(), rereadRows_.end());
  rows_.insert(rows_.end(), survey_->findings().begin(), survey_->findings().end());
  reportLosses();
  bool damaged = report_.keyViolations || report_.problems ||
                 (geometry_.headerFound && report_.salvaged != geometry_.header.recordCount);
  for (const RebuildProblem& p : rows_) damaged = damaged || p.role != "previous run";
  if (damaged) {
    std::string summary = std::to_string(report_.salvaged) + " records salvaged: " + std::to_string(report_.kept) +
                          " kept in the table, " + std::to_string(report_.keyViolations) +
                          " in the key-violation table, " + std::to_string(report_.problems) + " in the problem table";
    if (geometry_.headerFound) summary += "; the header counted " + std::to_string(geometry_.header.recordCount);
    rows_.push_back(Note("table", summary));
  }
  report_.unreadableBlocks = unreadable;
  report_.restructureVersion = structure_.restructureVersion;
  report_.nextAutoInc = static_cast<std::uint32_t>(nextAutoInc_);
  report_.rows = rows_;
  WriteErrorTable(report_.errorTable, *runDir_, rows_, table_);
  writing.percent(98);
}

// Values the new structure could not take are named, per field: those of a
// field it leaves out are only in the backup; those that did not fit went
// to the problem table with their records.
void Rebuilder::reportLosses() {
  for (std::size_t i = 0; i < unmatched_.size(); ++i) {
    if (droppedCounts_[i] == 0) continue;
    const std::string& name = geometry_.structure.fields[unmatched_[i]].name;
    report_.dropped.push_back({name, droppedCounts_[i], "not in the new structure"});
    rows_.push_back(Note("structure", "field \"" + name + "\" is not in the new structure: " +
                                          std::to_string(droppedCounts_[i]) +
                                          " records had a value in it, which the new table does not hold; "
                                          "they are kept in " + report_.backup));
  }
  for (const auto& [field, count] : unfit_) {
    const tambril::Field& f = structure_.fields[field];
    const std::string why = "does not fit " + tambril::TypeSpelling(f);
    report_.dropped.push_back({f.name, count, why});
    rows_.push_back(Note("structure", "field \"" + f.name + "\": " + std::to_string(count) + " values " + why +
                                          "; their records are in " + report_.problemTable +
                                          " with the field empty and the value in the reason, and in " +
                                          report_.backup));
  }
}

void Rebuilder::swap() {
  // Every read of the backup is done. A write to the table since the salvage
  // began is in neither the new table nor what the check found: replacing
  // the table would lose it. (Records read twice are compared block by
  // block as they are read again; this covers the whole run, and a table
  // written as its records came, which is read once.)
  if (!(FileIdentity::Of(report_.backup) == backupIdentity_))
    throw tambril::Error(tambril::ErrorKind::kIo,
                         report_.backup + ": the backup changed while the rebuild read it (a program writing to the "
                                          "table without its lock); the table was not replaced");
  if (!(FileIdentity::Of(table_) == tableIdentity_))
    throw tambril::Error(tambril::ErrorKind::kIo,
                         table_ + ": the table changed while the rebuild read its backup copy (a program writing to "
                                  "it without its lock); the table was not replaced");
  if (backupSum_) {
    if (backupSumTask_) backupSumTask_->waitReporting();
    note_.backupKnown = backupSum_->known;
    note_.backupChecksum = backupSum_->checksum;
  }
  note_.stage = "replacing";
  note_.countsKnown = true;
  note_.salvaged = report_.salvaged;
  note_.kept = report_.kept;
  note_.keyViolationCount = report_.keyViolations;
  note_.problemCount = report_.problems;
  note_.unreadable = report_.unreadableBlocks;
  note_.headerKnown = report_.headerFound;
  note_.headerRecords = report_.headerRecords;
  folder_->writeNote(run_, note_);
  // The table is being replaced: the run finishes whatever the user answers.
  operation_.commit();
  try {
    newTable_->commit();
  } catch (const tambril::Error&) {
    replaced_ = newTable_->committed();
    throw;
  }
  replaced_ = true;
  newTable_.reset();
  note_.stage = "done";
  folder_->writeNote(run_, note_);
  writing_->finish();
}

void Rebuilder::noteStop(Stop how, const std::string& why) {
  // Once the new table stands at the table's path, the run did its work
  // (only a sync after it failed): its note keeps "replacing" or "done",
  // never "failed", and a finished run's note never changes.
  if (run_.empty() || !folder_ || replaced_ || note_.stage == "done") return;
  try {
    // The user is not kept waiting for the backup's checksum (a read of the
    // whole table): a cancelled run's backup is the table as it still is,
    // and is noted without one.
    if (how == Stop::kCancelled && backupSumTask_ && !backupSumTask_->ended()) {
      backupSumTask_->leave();
      backupSumTask_.reset();
      backupSum_.reset();
    }
    if (backupSum_) {
      if (backupSumTask_) backupSumTask_->wait();
      note_.backupKnown = backupSum_->known;
      note_.backupChecksum = backupSum_->checksum;
    }
    note_.stage = how == Stop::kCancelled ? "cancelled" : "failed";
    note_.message = why;
    folder_->writeNote(run_, note_);
  } catch (const tambril::Error&) {
    // The note keeps the stage the run reached; the next run reports that.
  }
}

nex::Result Rebuilder::run(const char* driverType, const char* backupName, const char* keyViolationName,
                           const char* problemName, const std::uint8_t* descriptor) {
  try {
    // Everything that can refuse the request reads only, so a refusal leaves
    // no trace.
    checkRequest(driverType, backupName, keyViolationName, problemName, descriptor);
    // A symlinked table is rebuilt at its target; a read-only or hard-linked
    // one, or a target inside a repair folder, is refused.
    table_ = tambril::PrepareReplacement(table_);
    report_.table = table_;
    // Every writer of the table waits for this one, from its first read to
    // the rename that replaces the table.
    tableLock_ = std::make_unique<tambril::TableLock>(table_, tambril::LockMode::kExclusive);
    // A program that takes no lock may still replace the table meanwhile:
    // then it is read again.
    FileIdentity checked = FileIdentity::Of(table_);
    readHeader();
    findGeometry();
    planStructure();
    for (int attempt = 0; !(FileIdentity::Of(table_) == checked); ++attempt) {
      if (attempt == 3)
        refuse(nex::kTableLocked, where() + ": another program keeps replacing the table; nothing was changed");
      // The lock stayed with the file that was replaced: lock the new one.
      tableLock_.reset();
      tableLock_ = std::make_unique<tambril::TableLock>(table_, tambril::LockMode::kExclusive);
      checked = FileIdentity::Of(table_);
      geometry_ = Geometry{};
      report_ = RebuildReport{};
      report_.table = table_;
      readHeader();
      findGeometry();
      planStructure();
    }
    openRepairFolder();
    reviewEarlierRuns();
  } catch (const Refusal& r) {
    return r.code;
  }
  try {
    startRun();
    backUp();
    salvage();
    writeOutputs(planKeys());
    swap();
  } catch (const tambril::Error& e) {
    early_.reset();
    newTable_.reset();  // its temporary file goes
    if (e.kind() == tambril::ErrorKind::kCancelled) noteStop(Stop::kCancelled, "cancelled by the user");
    else noteStop(Stop::kFailed, e.what());
    throw;
  } catch (const std::bad_alloc&) {
    early_.reset();
    newTable_.reset();
    noteStop(Stop::kFailed, "not enough memory");
    throw;
  }
  return nex::kOk;
}

nex::Result Translate(const tambril::Error& e) {
  return nex::Fail(nex::ResultOf(e.kind()), std::string(kFunction) + ": " + e.what());
}

}  // namespace

nex::Result GetDescriptorCounts(const char* tableName, std::uint16_t* counts[7]) {
  std::optional<OpenedHeader> opened;
  if (nex::Result r = OpenHeader(tableName, "RvGetCRTblDescCount", opened)) return r;
  const EncodedElements e = EncodeElements(opened->found.header);
  for (std::size_t i = 0; i < kArrayCount; ++i) *counts[i] = e.counts[i];
  return nex::kOk;
}

nex::Result FillDescriptor(std::uint8_t* descriptor, const char* tableName, std::size_t room7) {
  const char* function = "RvFillCRTblDesc";
  std::optional<OpenedHeader> opened;
  if (nex::Result r = OpenHeader(tableName, function, opened)) return r;
  const EncodedElements e = EncodeElements(opened->found.header);
  static constexpr const char* kNames[] = {"fields", "indexes", "auxiliary passwords", "validity checks",
                                           "references", "optional parameters", "optional parameter data"};
  // Everything is checked before anything is written.
  for (std::size_t a = 1; a <= kArrayCount; ++a) {
    const std::size_t need = e.counts[a - 1];
    const std::size_t room = a <= 6 ? DescriptorCount(descriptor, a) : room7;
    if (need > room)
      return nex::Fail(nex::kInvalidParameter, std::string(function) + ": " + tableName + ": array " + std::to_string(a) +
                                                   " (" + kNames[a - 1] + ") has room for " + std::to_string(room) +
                                                   " elements; the table needs " + std::to_string(need));
    if (room > 0 && DescriptorAddress(descriptor, a) == nullptr)
      return nex::Fail(nex::kInvalidParameter, std::string(function) + ": array " + std::to_string(a) + " (" +
                                                   kNames[a - 1] + ") has a count of " + std::to_string(room) +
                                                   " but no address");
  }
  for (std::size_t a = 1; a <= kArrayCount; ++a) {
    const std::size_t need = e.counts[a - 1];
    const std::size_t room = a <= 6 ? DescriptorCount(descriptor, a) : room7;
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
  out = RebuildReport{};
  try {
    Operation operation(settings.progress ? Operation::Routine(settings.progress) : Operation::Routine(),
                        std::string(tableName) + ": the rebuild was cancelled; the table was left as it was");
    // Root rebuilding a user's table works as that user (files, folders).
    const tambril::ActingAs as(tableName);
    Rebuilder rebuilder(tableName, settings, operation, out);
    return rebuilder.run(driverType, backupName, keyViolationName, problemName, descriptor);
  } catch (const tambril::Error& e) {
    return Translate(e);
  } catch (const DescriptorError& e) {
    return nex::Fail(nex::kInvalidParameter, std::string(kFunction) + ": the structure descriptor: " + e.what());
  } catch (const std::bad_alloc&) {
    return nex::Fail(nex::kOutOfMemory, std::string(kFunction) + ": " + tableName + ": not enough memory");
  }
}

nex::Result MakeDescriptor(const std::string& tableName, const std::string& structureFrom, OwnedDescriptor& out,
                           const ProgressRoutine& progress) {
  const std::string from = structureFrom.empty() ? tableName : structureFrom;
  std::optional<Operation> operation;
  if (progress) operation.emplace(Operation::Routine(progress));
  if (tableName.size() > Descriptor::kTableNameBytes - 1)
    return nex::Fail(nex::kInvalidParameter, "the table path is " + std::to_string(tableName.size()) +
                                                 " bytes long; a descriptor holds at most 260: " + tableName);
  std::uint16_t counts[kArrayCount] = {};
  std::uint16_t* pointers[kArrayCount];
  for (std::size_t i = 0; i < kArrayCount; ++i) pointers[i] = &counts[i];
  if (nex::Result r = GetDescriptorCounts(from.c_str(), pointers)) return r;
  out.bytes.assign(Descriptor::kSize, 0);
  tambril::PutText(out.bytes.data() + Descriptor::kTableName, Descriptor::kTableNameBytes, tableName);
  tambril::PutText(out.bytes.data() + Descriptor::kDriverType, Descriptor::kDriverTypeBytes, "TAMBRIL");
  tambril::PutText(out.bytes.data() + Descriptor::kErrorTable, Descriptor::kErrorTableBytes, "Rebuild.DB");
  for (std::size_t a = 0; a < kArrayCount; ++a) {
    out.arrays[a].assign(static_cast<std::size_t>(counts[a]) * kElementBytes[a], 0);
    if (a < 6) SetDescriptorCount(out.bytes.data(), a + 1, counts[a]);
    SetDescriptorAddress(out.bytes.data(), a + 1, counts[a] ? out.arrays[a].data() : nullptr);
  }
  return FillDescriptor(out.bytes.data(), from.c_str(), counts[6]);
}

}  // namespace ravlin
