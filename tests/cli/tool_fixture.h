// A scratch directory per test, small file helpers, and the tambril program
// run as scripts run it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tambril::testing {

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("mendwell-tool-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static void WriteFile(const std::string& p, const std::string& text) {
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

// Arguments in; exit status, standard output and standard error out.
struct Outcome {
  int status;
  std::string out, err;
};

class CommandLine : public ScratchDir {
 protected:
  Outcome tambril(const std::string& args, const std::string& input = "", const std::string& env = "") {
    return together({args}, input, env)[0];
  }

  // The developer tool that writes the demo's damaged samples into DIR.
  Outcome damageSamples(const std::string& dir) { return together({"'" + dir + "'"}, "", "", DAMAGE_SAMPLES_EXE)[0]; }

  // Runs one process of `program` (tambril unless given) per argument line,
  // all at once, and waits for every one of them.
  std::vector<Outcome> together(const std::vector<std::string>& argLines, const std::string& input = "",
                                const std::string& env = "", const std::string& program = TAMBRIL_EXE) {
    WriteFile(path(".stdin"), input);
    std::string script;
    for (std::size_t i = 0; i < argLines.size(); ++i) {
      const std::string n = std::to_string(i);
      script += "(" + env + " '" + program + "' " + argLines[i] + " <'" + path(".stdin") + "' >'" +
                path(".stdout" + n) + "' 2>'" + path(".stderr" + n) + "'; echo $? >'" + path(".status" + n) +
                "') & ";
    }
    script += "wait";
    const int raw = std::system(script.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << script;
    std::vector<Outcome> outcomes;
    for (std::size_t i = 0; i < argLines.size(); ++i) {
      const std::string n = std::to_string(i);
      const std::string status = ReadFile(path(".status" + n));
      outcomes.push_back({status.empty() ? -1 : std::stoi(status), ReadFile(path(".stdout" + n)),
                          ReadFile(path(".stderr" + n))});
      for (const char* f : {".stdout", ".stderr", ".status"}) std::filesystem::remove(path(f + n));
    }
    std::filesystem::remove(path(".stdin"));
    return outcomes;
  }
};

}  // namespace tambril::testing
