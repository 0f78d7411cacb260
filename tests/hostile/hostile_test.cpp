// Hostile inputs at the library's door: files that are no table, names that
// are not what they seem, paths at the length limit, and headers whose sealed
// counts promise far more than the file holds. Each gets a clear result (an
// error code or a verification level), and nothing on disk changes unless
// the call is one that legitimately writes.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "cli/structure_spec.h"
#include "nex/errors.h"
#include "nex/session.h"
#include "nex/table.h"
#include "ravlin/cur_props.h"
#include "ravlin/descriptor.h"
#include "ravlin/ravlin.h"
#include "tambril/block.h"
#include "tambril/coding.h"
#include "tambril/value.h"

// The largest single allocation made while `g_watch` is set, by anyone in the
// process (the libraries included): a header that declares billions of
// fields or records must not be believed before the file is checked.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};
void Note(std::size_t n) {
  if (!g_watch.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
  }
}
}  // namespace

// GCC cannot see that these replace the global pair together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  Note(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// The no-throw forms must come from the same pair, or the library's
// temporary buffers (std::stable_sort) are freed by the wrong allocator.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  Note(n);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace mendwell::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Every file and directory under `dir` with its bytes: "nothing changed" is
// this snapshot taken before and after.
std::map<std::string, Bytes> Snapshot(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    out[name] = e.is_regular_file() ? ReadFile(e.path()) : Bytes{'/'};
  }
  return out;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("mw-hostile-" + std::to_string(rd() % 1000000));
    fs::create_directories(dir_);
    setenv("NEX_CONFIG", (dir_ / "none.ini").c_str(), 1);
    ASSERT_EQ(nex::SessionStart(), nex::kOk);
    ASSERT_EQ(RvInit(&session_), 0);
  }
  void TearDown() override {
    RvExit(session_);
    nex::SessionEnd();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A small sound table: key, unique and non-unique indexes, a validity check.
  static void MakeTable(const fs::path& p, int rows = 12) {
    tambril::cli::StructureSpec spec;
    spec.fields = {"Id:long:key", "Name:alpha(20):required", "City:alpha(12)", "Code:alpha(8)"};
    spec.indexes = {"ByCity=City", "ByCode=Code:unique"};
    spec.blockSize = 1024;
    const tambril::TableStructure s = tambril::cli::ParseStructure(spec);
    nex::CreateTable(p.string(), s);
    const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
    tambril::RecordSet records(layout.recordSize);
    for (int i = 0; i < rows; ++i) {
      const std::string cells[] = {std::to_string(i + 1), "N" + std::to_string(i), i % 2 ? "Oslo" : "Lima",
                                   "C" + std::to_string(100 + i)};
      std::uint8_t* r = records.appendZeroed();
      for (std::size_t f = 0; f < s.fields.size(); ++f) {
        ASSERT_FALSE(tambril::ParseValue(s.fields[f], cells[f], r + layout.offsets[f]));
        tambril::SetFieldPresent(r, f, true);
      }
    }
    nex::AppendRecords(p.string(), std::move(records));
  }

  RvResult Verify(const fs::path& table, std::int32_t* level) {
    return RvVerifyTable(session_, table.c_str(), "TAMBRIL", "VERIFY.DB", 0, 0, level);
  }
  RvResult Props(const fs::path& table) {
    std::array<std::uint8_t, ravlin::cur_props::kSize> props{};
    return RvFillCURProps(session_, table.c_str(), props.data());
  }
  RvResult Counts(const fs::path& table) {
    std::array<std::uint16_t, ravlin::kArrayCount> c{};
    return RvGetCRTblDescCount(session_, table.c_str(), &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6]);
  }

  // A descriptor filled from `from`, as the desktop program makes one.
  struct FilledDescriptor {
    Bytes d = Bytes(ravlin::Descriptor::kSize, 0);
    std::array<Bytes, ravlin::kArrayCount> arrays;
  };
  RvResult Describe(const fs::path& from, FilledDescriptor& out) {
    std::array<std::uint16_t, ravlin::kArrayCount> c{};
    if (RvResult r = RvGetCRTblDescCount(session_, from.c_str(), &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6]))
      return r;
    const std::string name = from.string();
    std::memcpy(out.d.data(), name.c_str(), std::min<std::size_t>(name.size(), 260));
    std::memcpy(out.d.data() + ravlin::Descriptor::kDriverType, "TAMBRIL", 7);
    std::memcpy(out.d.data() + ravlin::Descriptor::kErrorTable, "Rebuild.DB", 10);
    for (std::size_t n = 0; n < ravlin::kArrayCount; ++n) {
      out.arrays[n].assign(c[n] * ravlin::kElementBytes[n], 0);
      if (n < 6) ravlin::SetDescriptorCount(out.d.data(), n + 1, c[n]);
      ravlin::SetDescriptorAddress(out.d.data(), n + 1, c[n] ? out.arrays[n].data() : nullptr);
    }
    return RvFillCRTblDesc(session_, out.d.data(), from.c_str(), 0);
  }
  RvResult Rebuild(const fs::path& table, FilledDescriptor& d) {
    return RvRebuildTable(session_, table.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB", d.d.data());
  }

  fs::path dir_;
  RvSession session_ = 0;
};

// Things at a table's path that are no table. The verification either
// refuses the call or reports the worst level, 4, in its error table, which
// is the only file it may add; every other call refuses and writes nothing.
TEST_F(Hostile, WhatIsNoTableIsRefusedOrGivenTheWorstLevelAndLeftAlone) {
  fs::create_directories(dir_ / "sound");
  MakeTable(dir_ / "sound" / "t.db");
  FilledDescriptor d;
  ASSERT_EQ(Describe(dir_ / "sound" / "t.db", d), 0);
  const struct Case {
    const char* name;
    void (*make)(const fs::path&);
  } cases[] = {
      {"empty file", [](const fs::path& p) { WriteFile(p, {}); }},
      {"directory named x.db", [](const fs::path& p) { fs::create_directories(p); }},
      {"one byte", [](const fs::path& p) { WriteFile(p, {0x54}); }},
      {"a block of zeros", [](const fs::path& p) { WriteFile(p, Bytes(1024, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = dir_ / "work";
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path x = work / "x.db";
    c.make(x);
    const auto before = Snapshot(work);
    std::int32_t level = 77;
    const RvResult verified = Verify(x, &level);
    if (verified == 0) {
      EXPECT_EQ(level, 4);
    } else {
      EXPECT_EQ(level, 77);
      EXPECT_FALSE(fs::exists(work / "VERIFY.DB"));
    }
    auto after = Snapshot(work);
    after.erase("VERIFY.DB");
    EXPECT_EQ(after, before);

    const auto afterVerify = Snapshot(work);
    EXPECT_NE(Props(x), 0);
    EXPECT_NE(Counts(x), 0);
    EXPECT_NE(Rebuild(x, d), 0);
    EXPECT_EQ(Snapshot(work), afterVerify);
  }
}

// A table at the path of the verification's own error table: writing the
// errors would overwrite the table being checked, however the path is spelt.
TEST_F(Hostile, ATableAtTheErrorTablesPathIsRefusedUnverified) {
  const fs::path work = dir_ / "w";
  fs::create_directories(work / "sub");
  MakeTable(work / "VERIFY.DB");
  for (const fs::path& spelling : {work / "VERIFY.DB", work / "." / "VERIFY.DB", work / "sub" / ".." / "VERIFY.DB"}) {
    SCOPED_TRACE(spelling.string());
    const auto before = Snapshot(work);
    std::int32_t level = 77;
    EXPECT_NE(Verify(spelling, &level), 0);
    EXPECT_EQ(level, 77);
    EXPECT_EQ(Snapshot(work), before);
  }
}

// Spaces and bytes outside ASCII (UTF-8 and not) are just bytes of a path.
TEST_F(Hostile, PathsWithSpacesAndNonAsciiBytesWork) {
  const fs::path work = dir_ / "a dir  with spaces" / "\xc3\xa5r \xff\xfe";
  fs::create_directories(work);
  const fs::path t = work / "t\xc3\xa4" "ble \x80 x.db";
  MakeTable(t);
  std::int32_t level = -1;
  ASSERT_EQ(Verify(t, &level), 0);
  EXPECT_EQ(level, 0);
  EXPECT_TRUE(fs::exists(work / "VERIFY.DB"));
  EXPECT_EQ(Props(t), 0);
  FilledDescriptor d;
  ASSERT_EQ(Describe(t, d), 0);
  EXPECT_EQ(Rebuild(t, d), 0);
  EXPECT_TRUE(fs::exists(work / "Backup.Db"));
  EXPECT_EQ(Verify(t, &level), 0);
  EXPECT_EQ(level, 0);
}

// A directory under the scratch directory whose name makes `dir/<name>` the
// given number of bytes long, or an empty path when the file system's
// 255-byte name limit does not allow it.
fs::path PathOfLength(const fs::path& dir, const std::string& file, std::size_t total) {
  const std::size_t fixed = dir.string().size() + 1 + 1 + file.size();
  if (total < fixed + 1 || total - fixed > 255) return {};
  return dir / std::string(total - fixed, 'd') / file;
}

// 260 bytes is the longest table path the library takes (descriptors and
// property records hold 260 bytes and a zero): at 260 everything works, at 261
// the rebuild is refused before anything is written.
TEST_F(Hostile, TablePathsUpTo260BytesWorkAnd261AreRefusedByTheRebuild) {
  const fs::path t260 = PathOfLength(dir_, "t.db", 260);
  if (t260.empty()) GTEST_SKIP() << "scratch directory path too long for a 260-byte table path";
  ASSERT_EQ(t260.string().size(), 260u);
  fs::create_directories(t260.parent_path());
  MakeTable(t260);
  std::int32_t level = -1;
  ASSERT_EQ(Verify(t260, &level), 0);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(Props(t260), 0);
  FilledDescriptor d;
  ASSERT_EQ(Describe(t260, d), 0);
  EXPECT_EQ(Rebuild(t260, d), 0);
  EXPECT_TRUE(fs::exists(t260.parent_path() / "Backup.Db"));

  const fs::path t261 = PathOfLength(dir_, "u.db", 261);
  ASSERT_EQ(t261.string().size(), 261u);
  fs::create_directories(t261.parent_path());
  MakeTable(t261);
  const auto before = Snapshot(dir_);
  EXPECT_NE(Rebuild(t261, d), 0);
  EXPECT_EQ(Snapshot(dir_), before);
}

// Sets a header field in both copies and re-seals the header blocks, so the
// lie gets past the checksums and only the header's own rules can catch it.
void LieInBothHeaders(Bytes& file, std::size_t offset, std::size_t width, std::uint64_t value) {
  constexpr std::size_t kBlock = 1024;
  const std::uint32_t h = tambril::GetU32(file.data() + tambril::kBlockHeaderSize + 24);
  for (std::size_t copy = 0; copy < 2; ++copy) {
    std::uint8_t* block = file.data() + copy * h * kBlock;
    std::uint8_t* at = block + tambril::kBlockHeaderSize + offset;
    for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    tambril::SealBlock(block, kBlock);
  }
}

// Enormous counts in a sealed header: a verification level (or a refusal),
// never an allocation sized by the lie, and the file left as it was.
TEST_F(Hostile, EnormousDeclaredCountsInASealedHeaderAreNotBelieved) {
  const fs::path sound = dir_ / "sound.db";
  MakeTable(sound);
  const Bytes original = ReadFile(sound);
  const struct Case {
    const char* what;
    std::size_t offset, width;
    std::uint64_t value;
  } cases[] = {
      {"field count", 46, 2, 0xFFFF},
      {"record size", 48, 2, 0xFFFF},
      {"record count", 32, 8, ~std::uint64_t{0}},
      {"record count 2^40", 32, 8, std::uint64_t{1} << 40},
      {"index count", 52, 2, 0xFFFF},
      {"check count", 54, 2, 0xFFFF},
      {"reference count", 56, 2, 0xFFFF},
      {"aux password count", 58, 2, 0xFFFF},
      {"header blocks per copy", 24, 4, 0xFFFFFFFF},
      {"block count", 28, 4, 0xFFFFFFFF},
      {"data blocks", 68, 4, 0xFFFFFFFF},
      {"free blocks", 76, 4, 0xFFFFFFFF},
      {"blob length", 80, 4, 0xFFFFFFFF},
      {"slots per block", 84, 2, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path work = dir_ / "w";
    fs::remove_all(work);
    fs::create_directories(work);
    Bytes file = original;
    LieInBothHeaders(file, c.offset, c.width, c.value);
    const fs::path t = work / "t.db";
    WriteFile(t, file);
    g_largest = 0;
    g_watch = true;
    std::int32_t level = -1;
    const RvResult verified = Verify(t, &level);
    const RvResult props = Props(t);
    const RvResult counts = Counts(t);
    g_watch = false;
    EXPECT_GT(g_largest.load(), 0u) << "the allocation watch saw nothing";
    EXPECT_LT(g_largest.load(), std::size_t{64} << 20) << "largest single allocation";
    if (verified == 0) {
      EXPECT_GE(level, 1);
      EXPECT_LE(level, 4);
    } else {
      EXPECT_EQ(level, -1);
    }
    EXPECT_NE(props, 0);
    EXPECT_NE(counts, 0);
    EXPECT_EQ(ReadFile(t), file);
  }
}

}  // namespace
}  // namespace mendwell::testing
