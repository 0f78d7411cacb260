// Where tests watch and fail the file layer's calls. Every file-system call
// of the file layer that reads, changes or syncs a file or a directory is
// reported to the installed hooks, before it is made and after it
// succeeded. Nothing is installed in normal use (one pointer test per call);
// the test-support library installs fault injectors and a recorder of
// writes and syncs that replays power cuts. Also the process-wide setting
// every writer relies on: write errors arrive as errors, never as signals.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tambril {

// Makes a write past the file-size limit (RLIMIT_FSIZE) or into a closed pipe
// fail with EFBIG or EPIPE, which every writer reports as an error naming the
// file, rather than kill the process with SIGXFSZ or SIGPIPE halfway through
// a run. Each program calls it before it starts work.
void IgnoreWriteSignals();

namespace io {

enum class Op : std::uint8_t {
  kOpen,     // path: an existing file opened (for reading or locking)
  kRead,     // fd, offset, size
  kCreate,   // path: a new file created (after(): its final name and fd)
  kWrite,    // fd, offset, data, size
  kSync,     // fd: a file's data synced
  kRename,   // path -> to (replacing)
  kLink,     // path -> to (a second name; never replacing)
  kUnlink,   // path
  kMkdir,    // path
  kSyncDir,  // fd, path: a directory synced
  kRmdir,    // path: an empty directory removed
  kChown,    // fd, path: a directory given an owner and group (or only the group)
};

struct Event {
  Op op;
  int fd = -1;
  const char* path = nullptr;
  const char* to = nullptr;
  std::uint64_t offset = 0;
  const void* data = nullptr;
  std::size_t size = 0;
};

class Hooks {
 public:
  virtual ~Hooks() = default;
  // Before the call: an errno value makes the call fail with it, unmade.
  virtual int before(const Event&) { return 0; }
  // After a call that succeeded.
  virtual void after(const Event&) {}
};

// Installs `hooks` (nullptr: none) and returns the previous ones. Not
// thread-safe against calls in flight: tests install before they start.
Hooks* SetHooks(Hooks* hooks);

}  // namespace io
}  // namespace tambril
