// Every input kept from fuzzing (tests/data/fuzz/<target>/) and every seed of
// the fuzz corpora (fuzz/corpus/<target>/) goes through the same entry points
// as the fuzz target of that name, built with the normal compiler. An input
// that once crashed, hung or broke a contract must now simply be reported on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/entries.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path TestData() {
  const char* d = std::getenv("MENDWELL_TEST_DATA");
  return d && *d ? fs::path(d) : fs::path(MENDWELL_SOURCE_DIR) / "tests" / "data";
}

Bytes ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Kept reproducers and seeds of one target, in a stable order.
std::vector<fs::path> Inputs(const std::string& target) {
  std::vector<fs::path> files;
  for (const fs::path& dir : {TestData() / "fuzz" / target, fs::path(MENDWELL_SOURCE_DIR) / "fuzz" / "corpus" / target}) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzRegression : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness_ = std::make_unique<mendwell::fuzz::TableHarness>(); }
  static void TearDownTestSuite() { harness_.reset(); }

  // Runs every input of `target`; a fault aborts the process, which fails the
  // test, and the trace names the last input started.
  static void RunAll(const std::string& target, const std::function<void(const Bytes&)>& entry) {
    const std::vector<fs::path> inputs = Inputs(target);
    ASSERT_FALSE(inputs.empty()) << "no seeds or reproducers for " << target;
    for (const fs::path& p : inputs) {
      SCOPED_TRACE(p.string());
      std::fprintf(stderr, "input %s\n", p.c_str());
      entry(ReadAll(p));
    }
  }

  static std::unique_ptr<mendwell::fuzz::TableHarness> harness_;
};
std::unique_ptr<mendwell::fuzz::TableHarness> FuzzRegression::harness_;

TEST_F(FuzzRegression, HeaderInputs) {
  RunAll("header", [](const Bytes& b) { mendwell::fuzz::DecodeHeader(b.data(), b.size()); });
}

TEST_F(FuzzRegression, TableInputs) {
  RunAll("table", [](const Bytes& b) { (void)harness_->Verify(b.data(), b.size()); });
}

TEST_F(FuzzRegression, RebuildInputs) {
  RunAll("rebuild", [](const Bytes& b) { (void)harness_->Rebuild(b.data(), b.size()); });
}

TEST_F(FuzzRegression, SalvageInputs) {
  mendwell::fuzz::SalvageHarness salvage;
  RunAll("salvage", [&](const Bytes& b) { salvage.Scan(b.data(), b.size()); });
}

TEST_F(FuzzRegression, ConfigInputs) {
  RunAll("config", [](const Bytes& b) { mendwell::fuzz::ParseConfigText(b.data(), b.size()); });
}

TEST_F(FuzzRegression, CsvInputs) {
  RunAll("csv", [](const Bytes& b) { mendwell::fuzz::ReadCsv(b.data(), b.size()); });
}

// The rebuild seeds are damaged copies of a table with the harness's seed
// structure; the unframed seed table itself must rebuild and verify cleanly.
TEST_F(FuzzRegression, TheRebuildSeedTableRebuildsCleanly) {
  Bytes framed{0};
  framed.insert(framed.end(), harness_->seed().begin(), harness_->seed().end());
  EXPECT_EQ(harness_->Rebuild(framed.data(), framed.size()), 0);
  EXPECT_EQ(harness_->Verify(framed.data(), framed.size()), 0);
}

}  // namespace
