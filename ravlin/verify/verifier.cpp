// The verifier's chains (verifier.h): its blocks read through a window of
// the file, the data chain with its records, the free chain, the orphans,
// and run(), which sets the walks side by side.
#include "ravlin/verify/verifier.h"

#include <system_error>

#include "nex/callback.h"
#include "tambril/btree.h"
#include "tambril/coding.h"

namespace ravlin::verify {

using namespace tambril;

Verifier::Verifier(const InputFile& file, const TableHeader& h, ProblemLog& log)
    : file_(file), h_(h), s_(h.structure), log_(&log), layout_(LayoutOf(s_.fields)), bs_(s_.blockSize),
      slots_(SlotsPerDataBlock(bs_, layout_.recordSize, h.tableLevel)),
      slotBytes_(SlotBytes(layout_.recordSize, h.tableLevel)), recordChecks_(HasRecordChecks(h.tableLevel)),
      indexes_(AllIndexes(s_)), rules_(s_.fields, layout_),
      fingerprints_(indexes_.size()) {
  fileBlocks_ = file_.size() / bs_;
  // Only blocks the file holds are ever claimed (block() refuses the rest),
  // so a header that claims more blocks costs nothing.
  ResizePrefaulted(owner_, static_cast<std::size_t>(std::min<std::uint64_t>(h.blockCount, fileBlocks_)), std::uint8_t{kUnowned});
  for (std::uint32_t b = 0; b < 2 * h_.headerBlocks && b < owner_.size(); ++b) owner_[b] = kOwnedHeader;
  for (const Index& x : indexes_) {
    keyBytes_.push_back(KeyBytes(s_, x));
    plans_.emplace_back(s_, layout_, x);
  }
}

bool Verifier::run(bool beside) {
  checkFileLength();
  std::unique_ptr<IndexLane> lane;
  std::unique_ptr<RecordFeed> feed;
  if (beside) {
    try {
      lane = std::make_unique<IndexLane>(file_, h_);
      feed = std::make_unique<RecordFeed>(s_, layout_, indexes_, bs_, slotBytes_, slots_,
                                          std::min<std::uint64_t>(h_.dataBlocks, fileBlocks_), rules_, h_.tableId,
                                          recordChecks_);
    } catch (const std::system_error&) {
      lane.reset();  // no thread to be had (a limit on the user's processes)
    }
  }
  if (!feed) {
    // The same walks, one after the other, here.
    checkData();
    checkFree();
    checkIndexes();
    checkOrphans();
    return !cutShort_;
  }
  // The walk trusts the records of sound blocks, and the feed checks them
  // meanwhile. Where one fails, the walk's findings and claims are dropped
  // and it is done again here, checking everything itself: its findings are
  // then those of a walk alone, in the same order. Its progress was
  // reported the first time.
  const ProblemLog::Mark before = log_->mark();
  const bool wasCutShort = cutShort_;
  feed_ = feed.get();
  trust_ = true;
  checkData();
  trust_ = false;
  feed_ = nullptr;
  const std::vector<Fingerprint> fed = feed->finish();
  if (feed->unsound()) {
    log_->rollBack(before);
    cutShort_ = wasCutShort;
    for (std::uint8_t& o : owner_)
      if (o == kOwnedData) o = kUnowned;
    const QuietProgress quiet;
    checkData();
  } else {
    for (std::size_t x = 0; x < fed.size(); ++x) fingerprints_[x].add(fed[x]);
  }
  feed.reset();
  checkFree();
  std::uint64_t total = 0;
  for (const IndexTree& t : h_.trees) total += t.blocks;
  PhaseProgress progress(nex::kPhaseIndexes, total);
  lane->join();
  bool shared = false;
  for (std::size_t n = 0; n < owner_.size() && !shared; ++n)
    shared = owner_[n] != kUnowned && lane->owners()[n] != kUnowned && owner_[n] != lane->owners()[n];
  if (shared) {
    checkIndexes();
  } else {
    for (std::size_t n = 0; n < owner_.size(); ++n)
      if (owner_[n] == kUnowned) owner_[n] = lane->owners()[n];
    cutShort_ = cutShort_ || lane->cutShort();
    progress.advanceTo(lane->steps());
    for (std::size_t x = 0; x < indexes_.size(); ++x) {
      log_->append(lane->log(x));
      if (const auto& walked = lane->fingerprint(x)) compareIndex(x, *walked);
    }
    if (!cutShort_) progress.finish();
  }
  checkOrphans();
  return !cutShort_;
}

void Verifier::checkFileLength() {
  const std::uint64_t expected = static_cast<std::uint64_t>(h_.blockCount) * bs_;
  if (file_.size() < expected) {
    cutShort_ = true;
    problem("file", {}, "the file is " + std::to_string(file_.size()) + " bytes, " +
                            std::to_string(expected - file_.size()) + " bytes short of its " +
                            std::to_string(h_.blockCount) + " blocks: it has been cut short");
  } else if (file_.size() > expected) {
    problem("file", {}, "the file has " + std::to_string(file_.size() - expected) + " bytes after its last block");
  }
}

const std::uint8_t* Verifier::block(std::uint32_t n, BlockKind kind, const char* role, const std::string& index,
                                    std::uint8_t* into, bool readAlready) {
  if (n < 2 * h_.headerBlocks || n >= h_.blockCount) {
    problem("block", n, std::string(role) + " link points to block " + std::to_string(n) + ", outside the table", {}, index);
    return nullptr;
  }
  if (n >= fileBlocks_) {
    cutShort_ = true;
    problem("file", n, std::string(role) + " block " + std::to_string(n) + " is missing: the file is cut short", {}, index);
    return nullptr;
  }
  const std::uint8_t* b = into ? (readAlready ? into : readTo(n, into)) : read(n, blockBuffer_);
  std::string why;
  BlockHeader bh;
  if (!DecodeBlockHeader(b, &bh)) why = "has no block magic";
  else if (!ChecksumHolds(b, bs_)) why = "fails its checksum";
  else if (bh.number != n) why = "names itself block " + std::to_string(bh.number) + " (a block copied to the wrong place)";
  else if (bh.tableId != h_.tableId) why = "belongs to another table";
  else if (bh.sizeShift != BlockSizeShift(static_cast<std::uint32_t>(bs_))) why = "states the wrong block size";
  else if (bh.kind != kind) why = "is of kind " + std::to_string(static_cast<int>(bh.kind)) + ", not a " + role + " block";
  else if (bh.aux3 != 0) why = "has nonzero reserved bytes";
  if (why.empty()) return b;
  problem("block", n, std::string(role) + " block " + std::to_string(n) + " " + why, {}, index);
  return nullptr;
}

bool Verifier::readAhead(std::uint32_t n, std::uint8_t* room) {
  if (aheadLeft_ > 0 && aheadBlock_ == n) return true;
  if (n < 2 * h_.headerBlocks || n >= h_.blockCount || n >= fileBlocks_) return false;
  aheadRun_ = aheadBlock_ == n ? std::min<std::size_t>({2 * aheadRun_, feed_->roomsLeft(), std::max<std::size_t>(1, kWindowBytes / bs_)}) : 1;
  const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(
      {std::max<std::size_t>(aheadRun_, 1), feed_->roomsLeft(), fileBlocks_ - n, h_.blockCount - n}));
  file_.readAround(static_cast<std::uint64_t>(n) * bs_, room, k * bs_, bs_);
  aheadBlock_ = n;
  aheadLeft_ = k;
  return true;
}

void Verifier::checkData() {
  PhaseProgress progress(nex::kPhaseData, h_.dataBlocks);
  const std::size_t slotBytes = slotBytes_;
  const std::vector<std::uint16_t> autoIncs = [&] {
    std::vector<std::uint16_t> v;
    for (std::uint16_t f = 0; f < s_.fields.size(); ++f)
      if (s_.fields[f].type == FieldType::kAutoInc) v.push_back(f);
    return v;
  }();
  std::vector<std::uint8_t> previousKey;
  auto entryBytes = [&](std::size_t x) { return keyBytes_[x] + kLocatorBytes; };
  const std::size_t pk = s_.keyFields ? KeyBytes(s_, indexes_[0]) : 0;
  if (pk) previousKey.resize(pk);
  // With a feed, the keys of this record and the one before, in turn.
  std::vector<std::uint8_t> keyPair(2 * pk);
  std::size_t keyNow = 0;
  const std::uint8_t* previous = nullptr;  // the primary key of the record before
  // A primary key of one 4-byte integer field (the commonest) is compared
  // as a number (see NumberKey).
  const std::optional<NumberKey> numberKey = pk ? NumberKey::Of(s_, layout_, indexes_[0]) : std::nullopt;
  std::optional<std::int64_t> previousNumber;
  // Without a feed, a block's entries are held and hashed into the
  // fingerprints once the block is walked: a hash that loaded an entry
  // just stored piecewise would wait for each store.
  std::vector<std::vector<std::uint8_t>> held(feed_ ? 0 : indexes_.size());
  for (std::size_t x = 0; x < held.size(); ++x) held[x].resize(slots_ * entryBytes(x));
  std::size_t heldCount = 0;
  // Key fields must hold values; the full validity check runs only where
  // there is something beyond that to check, or that fails.
  const bool checkValidity = !s_.checks.empty();
  std::uint64_t live = 0;
  std::uint32_t visited = 0, prev = 0, n = h_.firstData;
  std::int64_t maxAutoInc = 0;
  while (n != 0) {
    if (visited == h_.dataBlocks) {
      problem("data chain", n, "the data chain goes on past its " + std::to_string(h_.dataBlocks) + " blocks");
      break;
    }
    std::uint8_t* room = feed_ ? feed_->room() : nullptr;
    const std::uint8_t* b = block(n, BlockKind::kData, "data", {}, room, room && readAhead(n, room));
    // A data block that fails its checksum but whose frame is still its
    // own: with record checks, its records that pass theirs are checked as
    // any other, and the chain goes on through its links.
    bool damaged = false;
    if (!b) {
      nameDamagedRecords(n);
      b = damagedButFramed(n);
      damaged = b != nullptr;
      if (b && room) b = static_cast<const std::uint8_t*>(std::memcpy(room, b, bs_));
    }
    if (!b || !claim(n, kOwnedData, "data")) {
      problem("data chain", n, "the data chain cannot be followed beyond block " + std::to_string(n) +
                                   "; the records of the data blocks after it are not checked (a rebuild recovers them)");
      break;
    }
    ++visited;
    progress.advance();
    if (feed_) {
      feed_->commit(n);
      if (aheadLeft_ > 0) {
        --aheadLeft_;
        ++aheadBlock_;
      }
    }
    BlockHeader bh;
    DecodeBlockHeader(b, &bh);
    if (bh.prev != prev)
      problem("data chain", n, "data block " + std::to_string(n) + " links back to block " + std::to_string(bh.prev) +
                                   " instead of " + std::to_string(prev));
    if (bh.aux1 || bh.aux2) problem("block", n, "data block " + std::to_string(n) + " has nonzero index bytes");
    std::uint16_t liveHere = 0;
    // Trusted, a record of a sound block is taken as passing its own
    // check and the common record rules: the feed checks both, and when
    // one fails, the walk is done again without trust (see run()). While
    // the feed lags, the walk checks them itself, as without trust.
    const bool trusted = trust_ && !damaged && !feed_->behind();
    std::uint32_t* taken = feed_ ? feed_->records() : nullptr;
    const std::uint32_t tag = feed_ ? feed_->tag(trusted) : 0;
    for (std::size_t i = 0; i < slots_; ++i) {
      const std::uint8_t* slot = b + kBlockHeaderSize + i * slotBytes;
      const auto si = static_cast<std::uint32_t>(i);
      if (damaged) {
        // Only the records that pass their own check, whatever the status
        // byte says; the others are named already.
        if (IsZero(slot, slotBytes) || !RecordCheckHolds(slot, layout_.recordSize, h_.tableId, n, si)) continue;
      } else if (slot[0] == kSlotEmpty) {
        if (!IsZero(slot + 1, slotBytes - 1)) problem("record", n, "an empty slot holds stale bytes", si);
        continue;
      }
      if (slot[0] != kSlotLive) {
        problem("record", n, "slot status " + std::to_string(slot[0]) + " is neither empty nor live", si);
        continue;
      }
      ++liveHere;
      ++live;
      const std::uint8_t* r = slot + 1;
      if (!trusted && recordChecks_ && !RecordCheckHolds(slot, layout_.recordSize, h_.tableId, n, si))
        problem("record", n, "the record fails its own check: its bytes changed after it was written", si);
      const bool sound = trusted || rules_.looksSound(r);
      if (auto why = sound ? std::nullopt : CheckRecord(s_.fields, layout_, r)) {
        problem("record", n, *why, si);
        // Keys of a record with invalid values still go into the
        // fingerprints, as the indexes hold them.
      } else if (auto bad = checkValidity || !KeyFieldsPresent(r) ? CheckValidity(s_, layout_, r) : std::nullopt) {
        problem("validity", n, *bad, si);
      }
      for (auto f : autoIncs)
        if (FieldPresent(r, f)) maxAutoInc = std::max<std::int64_t>(maxAutoInc, static_cast<std::int32_t>(GetU32(r + layout_.offsets[f])));
      // With a feed, the fingerprints are its; only a primary key that is
      // not a number is encoded here, for the order.
      if (feed_) *taken++ = tag | si;
      for (std::size_t x = 0; x < (feed_ ? std::size_t{pk && !numberKey ? 1u : 0u} : indexes_.size()); ++x) {
        std::uint8_t* e = feed_ ? keyPair.data() + keyNow * pk : held[x].data() + heldCount * entryBytes(x);
        plans_[x].encode(r, e);
        if (!feed_) PutLocator(e + keyBytes_[x], n, static_cast<std::uint16_t>(i));
        if (x == 0 && pk && !numberKey) {
          if (previous && CompareBytes(previous, e, pk) >= 0)
            problem("order", n, "the record's primary key is not above the previous record's", si);
          previous = e;  // with a feed, the next key goes to the other half; else held until the block's end
          keyNow ^= 1;
        }
      }
      if (numberKey) {
        const std::int64_t now = numberKey->of(r);
        if (previousNumber && *previousNumber >= now)
          problem("order", n, "the record's primary key is not above the previous record's", si);
        previousNumber = now;
      }
      if (!feed_) ++heldCount;
    }
    const std::size_t used = kBlockHeaderSize + slots_ * slotBytes;
    // A damaged block is reported as such: its count and padding prove nothing.
    if (!damaged) {
      if (!IsZero(b + used, bs_ - kChecksumSize - used)) problem("block", n, "the bytes after the last slot are not zero");
      if (bh.count != liveHere)
        problem("data chain", n, "data block says it holds " + std::to_string(bh.count) + " records, it holds " +
                                     std::to_string(liveHere));
      else if (liveHere == 0)
        problem("data chain", n, "data block holds no record");
    }
    if (feed_) {
      feed_->took(taken);
      feed_->endBlock();
    }
    if (heldCount > 0) {
      for (std::size_t x = 0; x < held.size(); ++x) {
        Fingerprint sum = fingerprints_[x];  // in a local, as in the feed
        for (std::size_t k = 0; k < heldCount; ++k) sum.add(held[x].data() + k * entryBytes(x), entryBytes(x));
        fingerprints_[x] = sum;
      }
      if (pk && !numberKey) previous = static_cast<const std::uint8_t*>(std::memcpy(previousKey.data(), previous, pk));
      heldCount = 0;
    }
    prev = n;
    n = bh.next;
  }
  if (n == 0 && visited < h_.dataBlocks && !cutShort_)
    problem("data chain", prev ? std::optional<std::uint32_t>(prev) : std::nullopt,
            "the data chain ends after " + std::to_string(visited) + " of its " + std::to_string(h_.dataBlocks) + " blocks");
  if (n == 0 && prev != h_.lastData)
    problem("data chain", prev, "the data chain ends at block " + std::to_string(prev) + ", the header says " +
                                    std::to_string(h_.lastData));
  dataChainComplete_ = n == 0 && visited == h_.dataBlocks;
  if (dataChainComplete_ && live != h_.recordCount)
    problem("data chain", {}, "the data blocks hold " + std::to_string(live) + " records, the header says " +
                                  std::to_string(h_.recordCount));
  if (autoIncs.empty() ? h_.nextAutoInc != 1 : h_.nextAutoInc <= maxAutoInc)
    problem("autoinc", {}, "the next autoincrement value " + std::to_string(h_.nextAutoInc) +
                               (autoIncs.empty() ? " is not 1 in a table without an autoincrement field"
                                                 : " is not above the largest value in use, " + std::to_string(maxAutoInc)));
  // In a file cut short the gauge stays where the walk had to stop.
  if (!cutShort_) progress.finish();
}

void Verifier::checkFree() {
  std::uint32_t n = h_.firstFree, prev = 0, visited = 0;
  while (n != 0 && visited < h_.freeBlocks) {
    const std::uint8_t* b = block(n, BlockKind::kFree, "free");
    if (!b || !claim(n, kOwnedFree, "free")) {
      problem("free chain", n, "the free chain cannot be followed beyond block " + std::to_string(n));
      return;
    }
    ++visited;
    BlockHeader bh;
    DecodeBlockHeader(b, &bh);
    if (bh.prev != prev || bh.count || bh.aux1 || bh.aux2 || !IsZero(b + kBlockHeaderSize, bs_ - kBlockOverhead))
      problem("free chain", n, "free block " + std::to_string(n) + " has a wrong link, count or nonzero payload");
    prev = n;
    n = bh.next;
  }
  if (n != 0 || visited != h_.freeBlocks)
    problem("free chain", {}, "the free chain does not hold exactly its " + std::to_string(h_.freeBlocks) + " blocks");
}

void Verifier::checkOrphans() {
  const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::uint64_t>(h_.blockCount, fileBlocks_));
  std::uint32_t runStart = 0, runLength = 0, runBad = 0;
  auto flush = [&] {
    if (runLength == 0) return;
    std::string what = runLength == 1 ? "block " + std::to_string(runStart) + " is"
                                      : "blocks " + std::to_string(runStart) + " to " +
                                            std::to_string(runStart + runLength - 1) + " (" +
                                            std::to_string(runLength) + " blocks) are";
    what += " in no chain and no index";
    if (runBad) what += "; " + std::to_string(runBad) + " of them fail their checksum";
    problem("orphan", runStart, what);
    runLength = runBad = 0;
  };
  for (std::uint32_t n = 2 * h_.headerBlocks; n < last; ++n) {
    if (owner_[n] != kUnowned) {
      flush();
      continue;
    }
    if (runLength == 0) runStart = n;
    ++runLength;
    const std::uint8_t* b = read(n, blockBuffer_);
    BlockHeader bh;
    if (!DecodeBlockHeader(b, &bh) || !ChecksumHolds(b, bs_)) ++runBad;
  }
  flush();
}

}  // namespace ravlin::verify
