// Internal to the file layer: reporting calls to the installed io::Hooks,
// and the reported calls its parts share (each one a single system call or
// a loop of one, made only when the hooks let it, reported after it
// succeeded). Never included outside tambril/.
#pragma once

#include <fcntl.h>
#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "tambril/io_hooks.h"

namespace tambril::io::detail {

// Before a call: 0 to make it, or the errno value it fails with unmade
// (errno is then set to it).
int Before(const Event& event);
// After a call that succeeded.
void After(const Event& event);

// What a file is read and written in at most, at a time.
inline constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

// The system's reason for the last failure (errno), in words.
std::string ErrnoText();
[[noreturn]] void Io(const std::string& what);

// Without blocking, so a FIFO or a device is refused below rather than
// waited on; -1 with errno on failure, EINVAL for a file that is no
// regular file.
int OpenRegular(const std::string& path, int flags, std::uint64_t* size, int dirFd = AT_FDCWD,
                const char* name = nullptr);

// One pread per call until `size` bytes or the end; false (errno set) on an
// error of the device.
bool ReadAt(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t* got);
std::size_t ReadOrThrow(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size, const std::string& what);

void WriteAll(int fd, std::uint64_t offset, const std::uint8_t* p, std::size_t n, const std::string& what);

// An fsync of a file (Op::kSync) or a folder (Op::kSyncDir); false with errno.
bool Sync(int fd, const char* path, Op op);

// A new file in the directory `dirFd` from a template path whose file name
// ends in "XXXXXX" and the temporary suffix (the X's are replaced by the
// name taken); created with O_EXCL and O_NOFOLLOW, so nothing that stands
// there, a symbolic link included, is opened. -1 with errno on failure.
int CreateTemporary(std::string& name, int dirFd = AT_FDCWD);

// `failable` false: a cleanup that must happen even where tests inject
// faults (it is still reported after it happened).
bool Unlink(const std::string& path, bool failable = true, int dirFd = AT_FDCWD);

// An XXH3-64 hash taken a chunk at a time.
class Hash {
 public:
  Hash() : state_(XXH3_createState(), &XXH3_freeState) {
    if (!state_) throw std::bad_alloc();
    XXH3_64bits_reset(state_.get());
  }
  void add(const std::uint8_t* data, std::size_t size) { XXH3_64bits_update(state_.get(), data, size); }
  std::uint64_t digest() const { return XXH3_64bits_digest(state_.get()); }

 private:
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state_;
};

}  // namespace tambril::io::detail
