// Where the verifier's fingerprints disagree (verifier.h): which records
// and index entries differ, each named with its block, slot and key; and the
// records of data blocks that fail their checksum, named one by one.
// Inlined: the matching hashes each record's and entry's bytes.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <unordered_map>

#include "ravlin/verify/verifier.h"
#include "tambril/btree.h"
#include "tambril/coding.h"

namespace ravlin::verify {

using namespace tambril;

template <class Fn>
void Verifier::ForEachRecord(Fn&& fn) const {
  const std::size_t slotBytes = slotBytes_;
  for (std::uint32_t n = h_.firstData, visited = 0; n != 0 && n < fileBlocks_ && visited < h_.dataBlocks; ++visited) {
    const std::uint8_t* b = read(n, recordBuffer_);
    // The records checkData took: in a block that fails its checksum, only
    // those that pass their own check.
    const bool damaged = !ChecksumHolds(b, bs_);
    for (std::size_t i = 0; i < slots_; ++i) {
      const std::uint8_t* slot = b + kBlockHeaderSize + i * slotBytes;
      const bool taken = damaged ? recordChecks_ && !IsZero(slot, slotBytes) &&
                                       RecordCheckHolds(slot, layout_.recordSize, h_.tableId, n, static_cast<std::uint32_t>(i))
                                 : slot[0] == kSlotLive;
      if (taken) fn(n, static_cast<std::uint16_t>(i), slot + 1);
    }
    n = GetU32(b + 20);
  }
}

template <class Fn>
void Verifier::ForEachLeafEntry(std::size_t x, Fn&& fn) const {
  const std::size_t eb = LeafEntryBytes(keyBytes_[x]);
  const std::uint64_t limit = h_.trees[x].blocks;
  std::uint64_t hops = 0;
  for (std::uint32_t n = h_.trees[x].firstLeaf; n != 0 && n < fileBlocks_ && hops <= limit; ++hops) {
    const std::uint8_t* b = read(n, leafBuffer_);
    const std::uint16_t count = GetU16(b + 6);
    if (count * eb > PayloadBytes(bs_)) return;
    for (std::uint16_t j = 0; j < count; ++j) fn(b + kBlockHeaderSize + j * eb);
    n = GetU32(b + 20);
  }
}

// One pass over each side sums its entries in buckets of the hash space;
// only the entries of the buckets that disagree are then matched up, in
// slices of about `perSlice` entries so memory stays bounded (each slice
// takes a pass over the records and one over the entries). A few damaged
// entries make one slice whatever the table's size.
void Verifier::locateMismatch(std::size_t x) {
  const std::string name = indexName(x);
  const std::size_t kb = keyBytes_[x], eb = LeafEntryBytes(kb);
  // A slice's map and its records' entries (held for the matching) take
  // about 56 + eb bytes an entry, about kSliceBytes in all.
  constexpr std::uint64_t kSliceBytes = std::uint64_t{40} << 20;
  const std::uint64_t perSlice = std::clamp<std::uint64_t>(kSliceBytes / (56 + eb), 1, std::uint64_t{1} << 20);
  constexpr std::size_t kMaxReported = 1000;
  // 2^14 buckets: their sums stay in the cache (with 2^16, each entry's
  // sum missed it), and a few damaged entries still mark few of them.
  constexpr int kBucketBits = 14;
  constexpr std::uint64_t kPartMask = (std::uint64_t{1} << 32) - 1;  // bits below the bucket's, for parts of one
  std::vector<std::uint8_t> entry(eb);
  auto recordHash = [&](std::uint32_t blockNo, std::uint16_t slot, const std::uint8_t* r) {
    plans_[x].encode(r, entry.data());
    PutLocator(entry.data() + kb, blockNo, slot);
    return XXH3_64bits(entry.data(), eb);
  };
  auto bucketOf = [](std::uint64_t h) { return static_cast<std::size_t>(h >> (64 - kBucketBits)); };
  std::vector<Fingerprint> onRecords(std::size_t{1} << kBucketBits), onEntries(onRecords.size());
  ForEachRecord([&](std::uint32_t blockNo, std::uint16_t slot, const std::uint8_t* r) {
    const std::uint64_t h = recordHash(blockNo, slot, r);
    onRecords[bucketOf(h)].addHash(h);
  });
  ForEachLeafEntry(x, [&](const std::uint8_t* e) {
    const std::uint64_t h = XXH3_64bits(e, eb);
    onEntries[bucketOf(h)].addHash(h);
  });
  // The buckets that disagree, in order, gathered into slices; a bucket
  // larger than a slice is split by the hash's lower bits.
  constexpr std::uint32_t kClean = ~std::uint32_t{0};
  std::vector<std::uint32_t> firstSlice(onRecords.size(), kClean), parts(onRecords.size(), 1);
  std::uint32_t slices = 0;
  std::uint64_t filling = perSlice;  // entries in the last slice
  for (std::size_t b = 0; b < onRecords.size(); ++b) {
    if (onRecords[b] == onEntries[b]) continue;
    const std::uint64_t n = std::max<std::uint64_t>(1, std::max(onRecords[b].count, onEntries[b].count));
    if (filling + n > perSlice) {
      parts[b] = static_cast<std::uint32_t>((n + perSlice - 1) / perSlice);
      firstSlice[b] = slices;
      slices += parts[b];
      filling = parts[b] > 1 ? perSlice : n;
    } else {
      firstSlice[b] = slices - 1;
      filling += n;
    }
  }
  auto sliceOf = [&](std::uint64_t h) -> std::uint32_t {
    const std::size_t b = bucketOf(h);
    return firstSlice[b] == kClean ? kClean : firstSlice[b] + static_cast<std::uint32_t>((h & kPartMask) % parts[b]);
  };
  // Entries that name no record with their key, and records no entry
  // names, each as (key, locator). They are matched up at the end: an
  // entry and a record at the same place are one finding, a value changed
  // on one side, reported with both values.
  std::vector<std::vector<std::uint8_t>> strays, missing;
  std::vector<std::uint8_t> held;  // the slice's records' entries, in record order, each after its hash
  held.reserve(std::min<std::uint64_t>(perSlice, h_.recordCount) * (8 + eb));  // pages are taken as they are written
  for (std::uint32_t slice = 0; slice < slices && strays.size() + missing.size() < kMaxReported; ++slice) {
    std::unordered_map<std::uint64_t, std::int64_t> balance;
    auto inSlice = [&](std::uint64_t h) { return sliceOf(h) == slice; };
    held.clear();
    // Past twice its share (hashes bunched by chance or by design), a
    // slice holds no more and its records are read again at the end.
    bool heldAll = true;
    ForEachRecord([&](std::uint32_t blockNo, std::uint16_t slot, const std::uint8_t* r) {
      const std::uint64_t h = recordHash(blockNo, slot, r);
      if (!inSlice(h)) return;
      ++balance[h];
      const std::size_t at = held.size();
      heldAll = heldAll && at < 2 * perSlice * (8 + eb);
      if (!heldAll) return;
      held.resize(at + 8 + eb);
      std::memcpy(held.data() + at, &h, 8);
      std::memcpy(held.data() + at + 8, entry.data(), eb);
    });
    ForEachLeafEntry(x, [&](const std::uint8_t* e) {
      const std::uint64_t h = XXH3_64bits(e, eb);
      if (inSlice(h) && --balance[h] < 0 && strays.size() < kMaxReported) strays.emplace_back(e, e + eb);
    });
    // The records the entries left over, in record order.
    auto leftOver = [&](std::uint64_t h, const std::uint8_t* e) {
      auto it = balance.find(h);
      if (it == balance.end() || it->second <= 0 || missing.size() >= kMaxReported) return;
      --it->second;
      missing.emplace_back(e, e + eb);
    };
    if (heldAll) {
      for (std::size_t at = 0; at < held.size(); at += 8 + eb) {
        std::uint64_t h;
        std::memcpy(&h, held.data() + at, 8);
        leftOver(h, held.data() + at + 8);
      }
    } else {
      ForEachRecord([&](std::uint32_t blockNo, std::uint16_t slot, const std::uint8_t* r) {
        const std::uint64_t h = recordHash(blockNo, slot, r);
        if (inSlice(h)) leftOver(h, entry.data());
      });
    }
  }
  const auto sameLocator = [&](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    return std::memcmp(a.data() + kb, b.data() + kb, kLocatorBytes) == 0;
  };
  std::size_t reported = 0;
  for (const std::vector<std::uint8_t>& m : missing) {
    const std::uint32_t blockNo = LocatorBlock(m.data() + kb);
    const std::uint16_t slot = LocatorSlot(m.data() + kb);
    ++reported;
    auto stray = std::find_if(strays.begin(), strays.end(), [&](const auto& e) { return sameLocator(e, m); });
    const std::uint8_t* holder = indexes_[x].unique && KeyComplete(x, m.data()) ? FindKey(x, m.data()) : nullptr;
    if (stray != strays.end()) {
      problem("index", blockNo, "the record holds " + DescribeKey(s_, indexes_[x], m.data()) +
                                    ", the index entry that names it says " + DescribeKey(s_, indexes_[x], stray->data()) +
                                    ": a value was changed in the record or in the index" +
                                    (holder ? "; two records now share the key of this unique index, the other at "
                                              "block " + std::to_string(LocatorBlock(holder + kb)) + " slot " +
                                                  std::to_string(LocatorSlot(holder + kb))
                                            : std::string()),
              slot, name);
      strays.erase(stray);
      continue;
    }
    if (holder)
      problem("index", blockNo, "the record is missing from the index: two records share the key of this unique index, "
                                "the other at block " + std::to_string(LocatorBlock(holder + kb)) + " slot " +
                                std::to_string(LocatorSlot(holder + kb)), slot, name);
    else
      problem("index", blockNo, "the record is missing from the index", slot, name);
  }
  for (const std::vector<std::uint8_t>& e : strays) {
    ++reported;
    const std::uint32_t blockNo = LocatorBlock(e.data() + kb);
    const std::uint16_t slot = LocatorSlot(e.data() + kb);
    problem("index", blockNo,
            (NamesDamagedRecord(blockNo, slot) ? "the index entry names a record that fails its own check (it says "
                                               : "an index entry names no record with its key (it says ") +
                DescribeKey(s_, indexes_[x], e.data()) + ")",
            slot, name);
  }
  if (reported == 0) problem("index", {}, "the index and the records disagree", {}, name);
}

bool Verifier::NamesDamagedRecord(std::uint32_t n, std::uint16_t slot) const {
  if (!recordChecks_ || slot >= slots_ || n < 2 * h_.headerBlocks || n >= h_.blockCount || n >= fileBlocks_ ||
      owner_[n] != kOwnedData)
    return false;
  const std::uint8_t* b = read(n, recordBuffer_);
  return !ChecksumHolds(b, bs_) &&
         !RecordCheckHolds(b + kBlockHeaderSize + slot * slotBytes_, layout_.recordSize, h_.tableId, n, slot);
}

const std::uint8_t* Verifier::damagedButFramed(std::uint32_t n) {
  if (!recordChecks_ || n < 2 * h_.headerBlocks || n >= h_.blockCount || n >= fileBlocks_) return nullptr;
  const std::uint8_t* b = read(n, blockBuffer_);
  BlockHeader bh;
  if (ChecksumHolds(b, bs_) || !DecodeBlockHeader(b, &bh) || bh.kind != BlockKind::kData || bh.number != n ||
      bh.tableId != h_.tableId || bh.sizeShift != BlockSizeShift(static_cast<std::uint32_t>(bs_)))
    return nullptr;
  return b;
}

void Verifier::nameDamagedRecords(std::uint32_t n) {
  if (!recordChecks_ || n < 2 * h_.headerBlocks || n >= h_.blockCount || n >= fileBlocks_) return;
  if (owner_[n] != kUnowned) return;  // reached again: a loop, which claim() reports
  const std::uint8_t* b = read(n, blockBuffer_);
  if (ChecksumHolds(b, bs_)) return;  // refused for its frame, not for its bytes
  // Only a block that is this table's data block n by its frame, or by a
  // record that proves itself there, has records to name.
  BlockHeader bh;
  bool data = DecodeBlockHeader(b, &bh) && bh.kind == BlockKind::kData && bh.number == n && bh.tableId == h_.tableId;
  for (std::size_t i = 0; !data && i < slots_; ++i) {
    const std::uint8_t* slot = b + kBlockHeaderSize + i * slotBytes_;
    data = !IsZero(slot, slotBytes_) &&
           RecordCheckHolds(slot, layout_.recordSize, h_.tableId, n, static_cast<std::uint32_t>(i));
  }
  if (!data) return;
  std::size_t intact = 0, damaged = 0;
  for (std::size_t i = 0; i < slots_; ++i) {
    const std::uint8_t* slot = b + kBlockHeaderSize + i * slotBytes_;
    if (IsZero(slot, slotBytes_)) continue;
    if (RecordCheckHolds(slot, layout_.recordSize, h_.tableId, n, static_cast<std::uint32_t>(i))) {
      ++intact;
    } else {
      ++damaged;
      problem("record", n, "the record fails its own check: it is damaged", static_cast<std::uint32_t>(i));
    }
  }
  problem("block", n, "data block " + std::to_string(n) + ": " + std::to_string(intact) +
                          (intact == 1 ? " record passes its own check" : " records pass their own checks") +
                          " (a rebuild keeps them), " + std::to_string(damaged) + " fail");
}

}  // namespace ravlin::verify
