// Fixtures shared by the libnex tests: temporary directories, environment
// save/restore, and a session started from a configuration text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "nex/errors.h"
#include "nex/session.h"

namespace nex::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nex-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Restores the configuration-related environment variables on destruction.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* name : {"NEX_CONFIG", "XDG_CONFIG_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes `configText` to <tmp>/nex.ini, points NEX_CONFIG at it and starts
// a session; the session ends with the test.
class SessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (SessionActive()) SessionEnd();
  }

  std::filesystem::path ConfigPath() const { return dir_.path() / "nex.ini"; }

  Result StartWith(const std::string& configText) {
    WriteFile(ConfigPath(), configText);
    setenv("NEX_CONFIG", ConfigPath().c_str(), 1);
    return SessionStart();
  }

  TempDir dir_;
  EnvGuard env_;
};

}  // namespace nex::test
