// verify_bench: how fast `tambril verify` checks the benchmark table, side by
// side with sqlite3's PRAGMA integrity_check on the same rows (same primary
// key, same secondary index), and how much memory the check needs.
//
// The table and the sqlite database come from tambril_bench (run as a child
// with --keep), so both hold exactly the rows tambril_bench imports. Each
// check runs in a fresh process, timed from start to exit; its peak resident
// memory is that process's ru_maxrss.
//
// It also checks a small table whose header lies (consistently, checksums
// recomputed): it claims 2^32 - 1 blocks, 64 times the data blocks the file
// holds and billions of free blocks. Verify's memory must stay that of the
// file, not of the claim.
//
// And it checks copies of the table with index entries changed (each leaf
// sealed again, so only the entries tell): the last entry of one leaf, and
// of one in every 100 leaves. Finding which records and entries differ must cost a few passes
// over the table, not a number of passes that grows with its size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tambril/block.h"
#include "tambril/header.h"
#include "tambril/structure.h"

namespace fs = std::filesystem;

namespace {

struct Run {
  double seconds = 0;
  long maxRssKb = 0;
  int status = -1;
};

Run Spawn(const std::vector<std::string>& args) {
  const bench::Child c = bench::Run(args, "", "/dev/null");
  return {c.wall, c.maxRssKiB, c.status};
}

Run Best(const std::vector<std::string>& args, int rounds) {
  Run best;
  for (int i = 0; i < rounds; ++i) {
    Run r = Spawn(args);
    if (i == 0 || r.seconds < best.seconds) best = r;
  }
  return best;
}

// A copy of `from` (a sound table) at `to` whose two header copies lie about
// several counts at once, each copy sealed again.
void WriteLyingCopy(const fs::path& from, const fs::path& to, std::size_t bytes) {
  std::vector<std::uint8_t> file(bytes);
  {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) throw std::runtime_error("cannot read " + from.string());
    file.resize(std::fread(file.data(), 1, file.size(), in));
    std::fclose(in);
  }
  const auto found = tambril::FindHeader(file.data(), file.size(), nullptr);
  if (!found) throw std::runtime_error(from.string() + ": no header");
  tambril::TableHeader h = found->header;
  std::uint64_t treeBlocks = 0;
  for (const auto& t : h.trees) treeBlocks += t.blocks;
  h.blockCount = 0xFFFFFFFFu;
  h.freeBlocks = static_cast<std::uint32_t>(h.blockCount - 2ull * h.headerBlocks - h.dataBlocks - treeBlocks);
  h.firstFree = h.blockCount - 1;
  std::vector<std::uint8_t> copies;
  tambril::EncodeHeaderCopy(h, 0, copies);
  tambril::EncodeHeaderCopy(h, 1, copies);
  std::copy(copies.begin(), copies.end(), file.begin());
  std::FILE* out = std::fopen(to.c_str(), "wb");
  if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0)
    throw std::runtime_error("cannot write " + to.string());
}

// A copy of `from` at `to` in which the last byte (a locator's) of the last
// entry of leaves of the last index is changed, each leaf sealed again: of
// leaf `first` and every `every`-th after it (every 0: that leaf alone). The
// last entry, so that no separator of the level above names it. Returns how
// many entries it changed; throws when none.
int WriteIndexDamagedCopy(const fs::path& from, const fs::path& to, std::uint64_t first, std::uint64_t every) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  const int fd = ::open(to.c_str(), O_RDWR);
  if (fd < 0) throw std::runtime_error("cannot open " + to.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::vector<std::uint8_t> head(1 << 16);
  head.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(fd, head.data(), head.size(), 0))));
  const auto found = tambril::FindHeader(head.data(), head.size(), nullptr);
  if (!found) throw std::runtime_error(from.string() + ": no header");
  const tambril::TableHeader& h = found->header;
  const auto indexes = tambril::AllIndexes(h.structure);
  const auto target = static_cast<std::uint8_t>(indexes.size() - 1);
  const std::size_t bs = h.structure.blockSize, entry = tambril::LeafEntryBytes(tambril::KeyBytes(h.structure, indexes.back()));
  std::vector<std::uint8_t> b(bs);
  std::uint64_t leaf = 0;
  int changed = 0;
  for (std::uint64_t n = 0; n < h.blockCount; ++n) {
    if (::pread(fd, b.data(), bs, static_cast<off_t>(n * bs)) != static_cast<ssize_t>(bs)) break;
    tambril::BlockHeader bh;
    if (!tambril::DecodeBlockHeader(b.data(), &bh) || bh.kind != tambril::BlockKind::kLeaf || bh.aux1 != target ||
        bh.count == 0 || bh.count * entry > bs - tambril::kBlockOverhead)
      continue;
    const std::uint64_t at = leaf++;
    if (at < first || (every ? (at - first) % every != 0 : at != first)) continue;
    b[tambril::kBlockHeaderSize + bh.count * entry - 1] ^= 1;
    tambril::SealBlock(b.data(), bs);
    if (::pwrite(fd, b.data(), bs, static_cast<off_t>(n * bs)) != static_cast<ssize_t>(bs))
      throw std::runtime_error("cannot write " + to.string());
    ++changed;
  }
  if (changed == 0) throw std::runtime_error(to.string() + ": no leaf of the last index to change");
  return changed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string rows = "1000000", dir;
  bool sqlite = true, keep = false;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) rows = argv[++i];
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
    else if (a == "--no-sqlite") sqlite = false;
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: verify_bench [--rows N] [--dir D] [--rounds N] [--no-sqlite] [--keep]\n");
      return 2;
    }
  }
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  const std::string tambril = (self / ".." / "cli" / "tambril").lexically_normal().string();
  if (dir.empty()) dir = (fs::temp_directory_path() / ("verify_bench." + std::to_string(::getpid()))).string();
  const fs::path table = fs::path(dir) / "bench.db", database = fs::path(dir) / "bench.sqlite";
  if (!fs::exists(table) || (sqlite && !fs::exists(database))) {
    std::vector<std::string> make = {(self / "tambril_bench").string(), "--rows", rows, "--dir", dir, "--keep",
                                     "--imports", "1", "--scans", "1", "--lookups", "1"};
    if (!sqlite) make.push_back("--no-sqlite");
    std::printf("making the %s-row table with tambril_bench ...\n", rows.c_str());
    if (Spawn(make).status != 0) return 2;
  }
  const double mb = static_cast<double>(fs::file_size(table)) / 1e6;
  const Run ours = Best({tambril, "verify", table.string()}, rounds);
  std::printf("tambril verify: %.3f s, %.0f MB/s of a %.1f MB table, peak memory %.1f MiB, exit %d\n", ours.seconds,
              mb / ours.seconds, mb, static_cast<double>(ours.maxRssKb) / 1024, ours.status);
  if (sqlite) {
    const Run theirs = Best({"sqlite3", database.string(), "PRAGMA integrity_check;"}, rounds);
    std::printf("sqlite3 integrity_check: %.3f s on a %.1f MB database, peak memory %.1f MiB\n", theirs.seconds,
                static_cast<double>(fs::file_size(database)) / 1e6, static_cast<double>(theirs.maxRssKb) / 1024);
    std::printf("ratio sqlite3 / tambril verify: %.2f (target >= 5)\n", theirs.seconds / ours.seconds);
  }
  // The first 0.7 MB of the table, its header lying about what follows.
  const fs::path lying = fs::path(dir) / "lying.db";
  WriteLyingCopy(table, lying, 700 * 1024);
  const Run lie = Best({tambril, "verify", lying.string()}, rounds);
  std::printf("tambril verify of a 0.7 MB table whose header claims 2^32 - 1 blocks: %.3f s, peak memory %.1f MiB, "
              "exit %d (1: damage found, as it should be)\n",
              lie.seconds, static_cast<double>(lie.maxRssKb) / 1024, lie.status);
  // Index entries changed: each such verify must find damage (exit 1).
  bool damagedFound = true;
  for (const std::uint64_t every : {std::uint64_t{0}, std::uint64_t{100}}) {
    const fs::path damaged = fs::path(dir) / "damaged.db";
    const int changed = WriteIndexDamagedCopy(table, damaged, 7, every);
    const Run r = Best({tambril, "verify", damaged.string()}, rounds);
    std::printf("tambril verify with %d index entr%s changed: %.3f s (%.1f x the sound table's), peak memory %.1f MiB, "
                "exit %d (1: damage found, as it should be)\n",
                changed, changed == 1 ? "y" : "ies", r.seconds, r.seconds / ours.seconds,
                static_cast<double>(r.maxRssKb) / 1024, r.status);
    damagedFound = damagedFound && r.status == 1;
    fs::remove_all(fs::path(dir) / "damaged.db.repair");
    fs::remove(damaged);
  }
  if (!keep) fs::remove_all(dir);
  return ours.status == 0 && lie.status == 1 && damagedFound ? 0 : 1;
}
