// The records a salvage hands a rebuild (rebuilder.h): each converted to
// the new structure and checked, then taken as a candidate for the new
// table (by reference while they come from sound blocks in key order,
// copied into a sorter otherwise) or put in the problem table; the new
// table written early, beside the salvage, while they come in key order; and
// the candidates taken by reference, read again from the backup.
#include "ravlin/rebuild/rebuilder.h"


#include "tambril/coding.h"
#include "tambril/error.h"
#include "tambril/large_memory.h"

namespace ravlin::rebuild {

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

void Rebuilder::ReferenceReader::load() {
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

bool Rebuilder::ReferenceReader::matches(std::size_t k) const {
  const std::uint8_t* b = buffer_.data() + k * bs_;
  std::uint64_t checksum = 0;
  std::memcpy(&checksum, b + bs_ - tambril::kChecksumSize, tambril::kChecksumSize);
  return checksum == r_.refBlocks_[first_ + k].checksum && tambril::ChecksumHolds(b, bs_);
}

void Rebuilder::ReferenceReader::readBlock(std::size_t k) {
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

}  // namespace ravlin::rebuild
