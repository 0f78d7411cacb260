// The phases of a rebuild before its run begins (rebuilder.h): the request
// checked (the descriptor and the names, the table's header and geometry,
// the new structure), and the repair folder opened, with the runs before
// this one that did not finish. Any of them may refuse the request
// (Refusal); nothing of the run is written before they all pass.
#include "ravlin/rebuild/rebuilder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ravlin/api/table_access.h"
#include "ravlin/rebuild/tables.h"
#include "ravlin/repair_api.h"
#include "ravlin/table_names.h"
#include "tambril/error.h"
#include "tambril/identity.h"
#include "tambril/text.h"

namespace ravlin::rebuild {

using tambril::BaseName;
using tambril::DirectoryOf;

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
  if (!names::IsDriverType(driverType) || !names::IsDriverType(contents_.driverType))
    refuse(nex::kInvalidParameter, std::string(kFunction) + ": driver type \"" + driverType + "\" (descriptor: \"" +
                                       contents_.driverType + "\") is not TAMBRIL");
  if (tambril::UnderRepairFolder(table_))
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
    if (hasNote && note.stage == RunStage::kDone) break;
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

}  // namespace ravlin::rebuild
