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

  fs::path dir_;
  RvSession session_ = 0;

 private:
  std::string prefix_;
  fs::path base_;
};

}  // namespace mendwell::testing
