// The ground every library test stands on: a scratch directory of its own, an
// engine session with no aliases, and a library session, all ended and
// removed after each case; and whole-file reads and writes for damaging and
// comparing tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "nex/errors.h"
#include "nex/session.h"
#include "nex/table.h"
#include "ravlin/ravlin.h"

namespace mendwell::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A verify through the C entry point, with its error table read back.
struct VerifyOutcome {
  RvResult result = 0;
  std::int32_t level = -1;
  std::vector<std::string> rows;  // "kind: message" per row of VERIFY.DB
  bool has(const std::string& kind, const std::string& text = "") const {
    for (const auto& r : rows)
      if (r.rfind(kind + ":", 0) == 0 && r.find(text) != std::string::npos) return true;
    return false;
  }
};

class LibrarySession : public ::testing::Test {
 protected:
  // `prefix` names the scratch directory, which lives under `base` (the
  // system's temporary directory when empty).
  explicit LibrarySession(std::string prefix, fs::path base = {})
      : prefix_(std::move(prefix)), base_(base.empty() ? fs::temp_directory_path() : std::move(base)) {}

  void SetUp() override {
    std::random_device rd;
    dir_ = base_ / (prefix_ + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    // A configuration file that does not exist: no aliases, not an error.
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

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  VerifyOutcome Verify(const std::string& table) {
    VerifyOutcome out;
    out.result = RvVerifyTable(session_, table.c_str(), "TAMBRIL", "VERIFY.DB", 0, 0, &out.level);
    if (out.result != 0) return out;
    const nex::Table errors(table + ".repair/VERIFY.DB");
    errors.scan([&](const std::uint8_t* r) {
      out.rows.push_back(nex::FieldText(errors.structure(), errors.layout(), r, 1) + ": " +
                         nex::FieldText(errors.structure(), errors.layout(), r, 5));
      return true;
    });
    return out;
  }

  fs::path dir_;
  RvSession session_ = 0;

 private:
  std::string prefix_;
  fs::path base_;
};

}  // namespace mendwell::testing
