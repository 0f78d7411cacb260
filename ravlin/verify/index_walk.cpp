// The verifier's index walks (verifier.h): each tree level by level, with
// the lane that walks them all on a thread of their own beside the data
// walk, and the lookups of a key through a tree already walked.
#include "ravlin/verify/verifier.h"

#include "nex/callback.h"
#include "tambril/btree.h"
#include "tambril/coding.h"

namespace ravlin::verify {

using namespace tambril;

// Starts a thread at once that walks every index, with one log and one fingerprint slot per index
// in AllIndexes order. The thread keeps any exception in failed_, so join() must be called before
// logs_ or fingerprints_ are read.
IndexLane::IndexLane(const InputFile& file, const TableHeader& h)
    : verifier_(file, h, scratch_), logs_(AllIndexes(h.structure).size()), fingerprints_(logs_.size()) {
  thread_ = std::make_unique<Beside>([this] {
    try {
      verifier_.walkIndexes(logs_, fingerprints_, steps_);
    } catch (...) {
      failed_ = std::current_exception();
    }
  });
}

// Waits for the lane's thread, then rethrows on the caller's thread any exception the walk stopped
// with.
void IndexLane::join() {
  thread_->waitReporting();
  if (failed_) std::rethrow_exception(failed_);
}

// Walks each index in turn, pointing log_ at that index's own log. fingerprints[x] is nullopt when
// index x is empty or its tree could not be followed.
void Verifier::walkIndexes(std::vector<ProblemLog>& logs, std::vector<std::optional<Fingerprint>>& fingerprints,
                           std::atomic<std::uint64_t>& steps) {
  const QuietProgress quiet;  // the calling thread reports the lane's progress
  PhaseProgress progress(nex::kPhaseIndexes, 1);
  // With steps_ set, walkIndex counts each block it walks in the shared counter, which the
  // caller's thread can read while the walk runs.
  steps_ = &steps;
  for (std::size_t x = 0; x < indexes_.size(); ++x) {
    log_ = &logs[x];
    fingerprints[x] = walkIndex(x, progress);
  }
}

// Single-thread path: the gauge's total is the sum of the blocks the header gives each tree, and
// only indexes walked whole are compared with the records.
void Verifier::checkIndexes() {
  std::uint64_t total = 0;
  for (const IndexTree& t : h_.trees) total += t.blocks;
  PhaseProgress progress(nex::kPhaseIndexes, total);
  for (std::size_t x = 0; x < indexes_.size(); ++x)
    if (const auto walked = walkIndex(x, progress)) compareIndex(x, *walked);
  if (!cutShort_) progress.finish();
}

// Compared only when the data chain was walked whole, since records the data walk missed would
// make every index disagree.
void Verifier::compareIndex(std::size_t x, const Fingerprint& walked) {
  if (dataChainComplete_ && !(walked == fingerprints_[x])) locateMismatch(x);
}

// Walks the tree top level first, following next links along each level. An interior level must
// name the blocks of the level below in link order, and each separator must equal its child's
// first entry. Leaf entries feed the fingerprint, and nullopt means the walk broke off.
std::optional<Fingerprint> Verifier::walkIndex(std::size_t x, PhaseProgress& progress) {
  const IndexTree& t = h_.trees[x];
  const std::string name = indexName(x);
  if (t.height == 0) return std::nullopt;  // the header already ties an empty index to an empty table
  const std::size_t kb = keyBytes_[x];
  const std::size_t leafBytes = LeafEntryBytes(kb), innerBytes = InteriorEntryBytes(kb);
  const std::size_t payload = PayloadBytes(bs_);
  // The owner tag of this index's blocks, kOwnedIndex0 + x, so index 2 claims its blocks as
  // kOwnedIndex0 + 2.
  const auto owner = static_cast<std::uint8_t>(kOwnedIndex0 + x);
  const bool unique = indexes_[x].unique;
  std::uint64_t blocks = 0, entries = 0;
  Fingerprint fingerprint;
  std::uint32_t levelStart = t.root;
  bool intact = true;
  std::vector<std::uint8_t> last;
  for (int level = t.height - 1; level >= 0 && intact; --level) {
    const bool leaf = level == 0;
    const std::size_t eb = leaf ? leafBytes : innerBytes;
    // prev starts at 0 because a level's first block must link back to no block.
    std::uint32_t n = levelStart, prev = 0, expectedChild = 0, nextLevelStart = 0;
    bool firstEntry = true;
    last.clear();
    // A level's start is the first child of the level above, or the root for a height of 1. At the
    // leaves it must be the header's firstLeaf.
    if (leaf && levelStart != t.firstLeaf)
      problem("index", levelStart, "the first leaf is block " + std::to_string(levelStart) + ", the header says " +
                                       std::to_string(t.firstLeaf), {}, name);
    while (n != 0) {
      const std::uint8_t* b = block(n, leaf ? BlockKind::kLeaf : BlockKind::kInterior, leaf ? "index leaf" : "index", name);
      if (!b || !claim(n, owner, "index")) {
        problem("index", n, "the index cannot be followed beyond block " + std::to_string(n), {}, name);
        intact = false;
        break;
      }
      ++blocks;
      progress.advance();
      // Relaxed order is enough: the counter only feeds progress and orders no other data.
      if (steps_) steps_->fetch_add(1, std::memory_order_relaxed);
      BlockHeader bh;
      DecodeBlockHeader(b, &bh);
      if (bh.aux1 != x || bh.aux2 != level)
        problem("index", n, "block says it is index " + std::to_string(bh.aux1) + " level " + std::to_string(bh.aux2) +
                                ", it stands at level " + std::to_string(level), {}, name);
      if (bh.prev != prev) problem("index", n, "block links back to " + std::to_string(bh.prev) + " instead of " + std::to_string(prev), {}, name);
      // A count whose entries would run past the payload makes the block unreadable, so the walk
      // stops. With 20-byte entries and a 4000-byte payload, a count of 201 needs 4020 bytes.
      if (bh.count == 0 || bh.count * eb > payload) {
        problem("index", n, "entry count " + std::to_string(bh.count) + " is impossible", {}, name);
        intact = false;
        break;
      }
      // A root with one entry has a single child. This is reported, but the walk goes on.
      if (!leaf && level == t.height - 1 && bh.count < 2)
        problem("index", n, "the root holds a single entry", {}, name);
      const std::uint8_t* e = b + kBlockHeaderSize;
      if (!IsZero(e + bh.count * eb, payload - bh.count * eb)) problem("index", n, "the bytes after the last entry are not zero", {}, name);
      // The entry before, in this block or (copied) the last of the block before.
      const std::uint8_t* before = last.empty() ? nullptr : last.data();
      for (std::uint16_t j = 0; j < bh.count; ++j, e += eb) {
        if (before) {
          // Entries compare over key and locator and must strictly rise, so two equal entries
          // count as out of order. A first difference at byte kb or later means equal keys: a
          // duplicate for a unique index, unless some key field's leading byte is not 1.
          const std::size_t at = FirstDifference(before, e, leafBytes);
          if (at == leafBytes || before[at] > e[at]) problem("index", n, "entries are out of order", j, name);
          else if (leaf && unique && at >= kb && KeyComplete(x, e))
            problem("index", n, "two records share the key of this unique index", j, name);
        }
        before = e;
        if (leaf) {
          fingerprint.add(e, leafBytes);
          ++entries;
          continue;
        }
        const std::uint32_t child = GetU32(e + leafBytes);
        // The first child named on a level is where the walk of the level below starts.
        if (firstEntry) nextLevelStart = child;
        else if (child != expectedChild)
          problem("index", n, "child " + std::to_string(child) + " is not the next node of the level below (" +
                                  std::to_string(expectedChild) + ")", j, name);
        firstEntry = false;
        // When the child cannot be read, its checks are skipped and expectedChild keeps its value.
        const std::uint8_t* c = ChildBlock(child);
        if (!c) continue;
        BlockHeader ch;
        DecodeBlockHeader(c, &ch);
        if (std::memcmp(e, c + kBlockHeaderSize, leafBytes) != 0)
          problem("index", n, "the separator differs from the first entry of child " + std::to_string(child), j, name);
        // The next entry must name this child's right neighbour.
        expectedChild = ch.next;
      }
      last.assign(before, before + leafBytes);  // count > 0: before is this block's last entry
      prev = n;
      n = bh.next;
      // This bound ends the walk even when the next links loop. n has already moved on, so the
      // finding names the block after.
      if (blocks > t.blocks) {
        problem("index", n, "the index has more blocks than its " + std::to_string(t.blocks), {}, name);
        intact = false;
        break;
      }
    }
    // After the level's last entry, a child that still has a right neighbour leaves blocks of the
    // level below unnamed.
    if (!leaf && expectedChild != 0 && intact)
      problem("index", prev, "the level below goes on past the last child", {}, name);
    levelStart = nextLevelStart;
  }
  if (!intact) return std::nullopt;
  // Totals are checked only for a tree walked whole.
  if (blocks != t.blocks)
    problem("index", {}, "the index has " + std::to_string(blocks) + " blocks, the header says " + std::to_string(t.blocks), {}, name);
  if (entries != h_.recordCount)
    problem("index", {}, "the index has " + std::to_string(entries) + " entries, the table " + std::to_string(h_.recordCount) + " records", {}, name);
  return fingerprint;
}

// Blocks below 2 * headerBlocks hold the header copies, and no child lies past the header's block
// count or the file's end. The block is read through childWindow_, and only a block whose checksum
// holds is returned.
const std::uint8_t* Verifier::ChildBlock(std::uint32_t n) {
  if (n < 2 * h_.headerBlocks || n >= h_.blockCount || n >= fileBlocks_) return nullptr;
  const std::uint8_t* b = windowed(n, childWindow_);
  return b && ChecksumHolds(b, bs_) ? b : nullptr;
}

// Each key field is one leading byte followed by its KeyWidth bytes. With fields of widths 4 and
// 8, the leading bytes sit at offsets 0 and 5, and each must be 1.
bool Verifier::KeyComplete(std::size_t x, const std::uint8_t* key) const {
  std::size_t at = 0;
  for (auto f : indexes_[x].fields) {
    if (key[at] != 1) return false;
    at += 1u + KeyWidth(s_.fields[f]);
  }
  return true;
}

// Descends through the interior levels, taking the last separator whose key is below `key`, then
// returns the first leaf entry with an equal key. It returns null on an unreadable block, an
// impossible count, or a greater entry.
const std::uint8_t* Verifier::FindKey(std::size_t x, const std::uint8_t* key) {
  const IndexTree& t = h_.trees[x];
  const std::size_t kb = keyBytes_[x], leafBytes = LeafEntryBytes(kb), innerBytes = InteriorEntryBytes(kb);
  std::uint32_t n = t.root;
  for (std::uint16_t level = t.height; level > 1; --level) {
    const std::uint8_t* b = ChildBlock(n);
    if (!b) return nullptr;
    const std::uint16_t count = GetU16(b + 6);
    // An impossible count ends the search instead of reading past the block.
    if (count == 0 || count * innerBytes > PayloadBytes(bs_)) return nullptr;
    std::size_t child = 0;
    for (std::size_t j = 1; j < count; ++j)
      if (std::memcmp(b + kBlockHeaderSize + j * innerBytes, key, kb) < 0) child = j;
    n = GetU32(b + kBlockHeaderSize + child * innerBytes + leafBytes);
  }
  // Equal keys can begin in the next leaf, because a separator equal to the key is not taken. So
  // at most one next link is followed.
  for (std::uint64_t hops = 0; n != 0 && hops < 2; ++hops) {
    const std::uint8_t* b = ChildBlock(n);
    if (!b) return nullptr;
    const std::uint16_t count = GetU16(b + 6);
    if (count * leafBytes > PayloadBytes(bs_)) return nullptr;
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint8_t* e = b + kBlockHeaderSize + j * leafBytes;
      const int c = std::memcmp(e, key, kb);
      if (c == 0) return e;
      if (c > 0) return nullptr;
    }
    n = GetU32(b + 20);
  }
  return nullptr;
}

}  // namespace ravlin::verify
