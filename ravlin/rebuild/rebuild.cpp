// RvRebuildTable, and the phases of a rebuild's run (rebuilder.h).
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
#include "ravlin/rebuild/rebuilder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "nex/callback.h"
#include "ravlin/api/operations.h"
#include "ravlin/rebuild/tables.h"
#include "ravlin/verify/findings.h"
#include "tambril/coding.h"
#include "tambril/error.h"
#include "tambril/large_memory.h"

namespace ravlin::rebuild {

using tambril::CopyInto;
using tambril::SyncFile;
using tambril::TableStreamWriter;

RebuildProblem DeviceRow(std::uint64_t first, std::uint64_t end, const std::string& when) {
  RebuildProblem p;
  p.role = "device";
  p.firstByte = static_cast<std::int64_t>(first);
  p.lastByte = static_cast<std::int64_t>(end - 1);
  p.message = "bytes " + std::to_string(first) + " to " + std::to_string(end - 1) +
              " could not be read (the device reported an error)" + when;
  return p;
}

bool HasAutoInc(const tambril::TableStructure& s) {
  return std::any_of(s.fields.begin(), s.fields.end(),
                     [](const tambril::Field& f) { return f.type == tambril::FieldType::kAutoInc; });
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
  note_.kind = RunKind::kRebuild;
  note_.stage = RunStage::kStarted;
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
  note_.stage = RunStage::kBackedUp;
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
    for (const VerifyFinding& p : found.rows()) {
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
  note_.stage = RunStage::kReplacing;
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
  note_.stage = RunStage::kDone;
  folder_->writeNote(run_, note_);
  writing_->finish();
}

void Rebuilder::noteStop(Stop how, const std::string& why) {
  // Once the new table stands at the table's path, the run did its work
  // (only a sync after it failed): its note keeps "replacing" or "done",
  // never "failed", and a finished run's note never changes.
  if (run_.empty() || !folder_ || replaced_ || note_.stage == RunStage::kDone) return;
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
    note_.stage = how == Stop::kCancelled ? RunStage::kCancelled : RunStage::kFailed;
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

}  // namespace ravlin::rebuild

namespace ravlin {

using rebuild::kFunction;
using rebuild::Rebuilder;

namespace {

nex::Result Translate(const tambril::Error& e) {
  return nex::Fail(nex::ResultOf(e.kind()), std::string(kFunction) + ": " + e.what());
}

}  // namespace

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

}  // namespace ravlin
