// A scratch directory per test, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace tambril::testing {

// Gives each test its own fresh directory under the system temp path, created in SetUp and deleted
// with everything in it by TearDown; path joins names onto it, and WriteFile and ReadFile move
// whole files as raw bytes.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random_device draws make the folder name, so tests do not share a directory.
    dir_ = std::filesystem::temp_directory_path() / ("mendwell-tool-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static void WriteFile(const std::string& p, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before any
    // later read.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string ReadFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
};

}  // namespace tambril::testing
