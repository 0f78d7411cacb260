// bench_support.h: what the benchmark programs share. A child process run
// and timed from spawn to exit, with its CPU time and peak resident memory
// from wait4; a small text file read back; this process's own peak memory;
// the work directory.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

struct Child {
  int status = -1;       // exit status; -1 when it did not exit normally
  double wall = 0;       // seconds from spawn to exit
  double cpu = 0;        // user plus system seconds
  long maxRssKiB = 0;    // ru_maxrss: Linux carries the spawning process's own
                         // peak over into it at exec, so it is a true figure
                         // only while the spawning process is the smaller
};

inline double TimevalSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs args[0] (looked up in PATH) with stdin from `stdinPath` and stdout to
// `stdoutPath` (created or truncated) when they are given. Throws when the
// program cannot be started; a program that fails is a Child with its status.
inline Child Run(const std::vector<std::string>& args, const std::string& stdinPath = "",
                 const std::string& stdoutPath = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdinPath.empty()) posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
  if (!stdoutPath.empty())
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);  // nothing of ours is written twice or out of order
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run " + args[0] + ": " + std::strerror(rc));
  int status = 0;
  rusage u{};
  while (::wait4(pid, &status, 0, &u) < 0)
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + args[0] + ": " + std::strerror(errno));
  Child c;
  c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.cpu = TimevalSeconds(u.ru_utime) + TimevalSeconds(u.ru_stime);
  c.maxRssKiB = u.ru_maxrss;
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

// The whole of a small file, trailing line ends dropped; empty when it
// cannot be read.
inline std::string ReadText(const std::filesystem::path& p) {
  std::string out;
  if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// This process's peak resident memory so far (VmHWM), in KiB; 0 when the
// system does not say. Its own figure: unlike the ru_maxrss a parent sees, it
// carries nothing over from the process that started it.
inline long PeakKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// The work directory: `dir` when given (created when missing), else a fresh
// directory `prefix`.XXXXXX under $TMPDIR or /tmp. `made` says which, so that
// only a directory made here is removed as a whole.
inline std::filesystem::path WorkDirectory(const std::string& dir, const std::string& prefix, bool& made) {
  made = dir.empty();
  if (!made) {
    std::filesystem::create_directories(dir);
    return dir;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error("cannot create a temporary directory: " + std::string(std::strerror(errno)));
  return tmpl;
}

}  // namespace bench
