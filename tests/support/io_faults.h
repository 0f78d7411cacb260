// Test support: the one fault injector and power-cut recorder, installed as
// the file layer's hooks (tambril/io_hooks.h, io::SetHooks). Never linked into
// a shipped program.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tambril/io_hooks.h"

namespace mendwell::testing {

// What a fault does at its step: the call fails with EIO, unmade (kThrow),
// or the process ends at once as on a crash (kExit), before the call.
enum class FaultMode { kThrow, kExit };
inline constexpr int kCrashExitStatus = 86;

// Which calls count as steps: those that change or sync files and folders
// (create, write, sync, rename, link, unlink, mkdir, rmdir, a folder's owner,
// folder sync), reads alone, or all of them (opens too).
enum class Steps { kChanges, kReads, kAll };

// Installs a fault at step `failAt` (1-based; `count` consecutive steps fail,
// as a device that keeps failing at one place) and starts counting; failAt 0
// only counts. For reads, a `count` short of UINT64_MAX fails the read at
// `failAt` and the next count - 1 reads of the thread that made it (its
// retries), whatever other threads read meanwhile. Process-wide; tests drive
// one call at a time.
void SetFault(std::uint64_t failAt, FaultMode mode = FaultMode::kThrow, Steps steps = Steps::kChanges,
              std::uint64_t count = 1);
// Removes the fault and the counting.
void ClearFault();
// Steps counted since the last SetFault.
std::uint64_t StepsTaken();

// ---------------------------------------------------------------------------
// Power cuts. A Recorder watches every change the file layer makes under a
// folder (creates, writes, syncs, renames, links, removals, new and removed
// folders, folder syncs; not owners, which a replay as the test's user
// cannot give), starting from a snapshot of the folder. From the record,
// Replay() rebuilds the folder as a power cut after any number of those
// calls would leave it on a file system that keeps only what was synced:
// a file's data as of its last sync, a folder's names as of its last sync;
// what came after may be dropped, kept, or kept in part and out of order.
class Recorder {
 public:
  explicit Recorder(std::string root);  // snapshots `root` and starts recording
  ~Recorder();                          // stops recording
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void stop();
  // Calls recorded (cut points are 0 .. size()).
  std::size_t size() const;

  enum class Unsynced {
    kDropped,    // nothing after the last sync survives
    kKept,       // everything written survives, as if synced
    kReordered,  // of each file's unsynced writes the later half survives, the
                 // earlier is lost; every name change survives (names are
                 // committed in order, data is not)
  };
  // Writes into `into` (an empty folder) the tree the folder would hold after
  // a power cut following the first `cut` calls.
  void replay(std::size_t cut, Unsynced unsynced, const std::string& into) const;
  // Describes call `i` (for test messages).
  std::string describe(std::size_t i) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mendwell::testing
