// The reported calls the parts of the file layer share (io_calls.h).
#include "tambril/io_calls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tambril/error.h"
#include "tambril/names.h"

namespace tambril::io::detail {

// Call this before anything else can overwrite errno.
std::string ErrnoText() { return std::strerror(errno); }

[[noreturn]] void Io(const std::string& what) { throw Error(ErrorKind::kIo, what); }

int OpenRegular(const std::string& path, int flags, std::uint64_t* size, int dirFd, const char* name) {
  const Event open{.op = Op::kOpen, .path = path.c_str()};
  if (Before(open)) return -1;
  // With dirFd AT_FDCWD and no name, path is opened as given. O_NONBLOCK keeps the open of a FIFO
  // or device from waiting until the type check below refuses it.
  const int fd = ::openat(dirFd, name ? name : path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close, which may change errno, so callers can tell a non-regular file from a
    // failed open.
    errno = EINVAL;
    return -1;
  }
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  After(open);
  return fd;
}

bool ReadAt(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    // Each pread is its own event carrying the remaining offset and size, so a hook may fail a
    // read partway. An EINTR retry asks the hooks again.
    const Event read{.op = Op::kRead, .fd = fd, .offset = offset + *got, .size = size - *got};
    if (Before(read)) return false;
    const ssize_t r = ::pread(fd, out + *got, size - *got, static_cast<off_t>(offset + *got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // End of file: success with *got below size.
    if (r == 0) break;
    *got += static_cast<std::size_t>(r);
  }
  return true;
}

std::size_t ReadOrThrow(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size, const std::string& what) {
  std::size_t got = 0;
  if (!ReadAt(fd, offset, out, size, &got)) Io(what + ": read failed: " + ErrnoText());
  return got;
}

void WriteAll(int fd, std::uint64_t offset, const std::uint8_t* p, std::size_t n, const std::string& what) {
  // The whole write is one event, checked once before the loop.
  const Event write{.op = Op::kWrite, .fd = fd, .offset = offset, .data = p, .size = n};
  if (Before(write)) Io(what + ": write failed: " + ErrnoText());
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      Io(what + ": write failed: " + ErrnoText());
    }
    done += static_cast<std::size_t>(w);
  }
  After(write);
}

bool Sync(int fd, const char* path, Op op) {
  const Event sync{.op = op, .fd = fd, .path = path};
  if (Before(sync) || ::fsync(fd) != 0) return false;
  After(sync);
  return true;
}

int CreateTemporary(std::string& name, int dirFd) {
  const Event create{.op = Op::kCreate, .path = name.c_str()};
  if (Before(create)) return -1;
  // x indexes the six X's just before the suffix, and base is the start of the file name. With a
  // directory descriptor, only the file name is passed to openat.
  const std::size_t x = name.size() - std::strlen(kTemporarySuffix) - 6;
  const std::size_t base = name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t r = 0;
    // Without entropy, the clock and process id seed the name.
    if (::getentropy(&r, sizeof r) != 0)
      r = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull +
          static_cast<std::uint64_t>(::getpid());
    for (int i = 0; i < 6; ++i, r /= 62) name[x + static_cast<std::size_t>(i)] = kLetters[r % 62];
    const char* at = dirFd == AT_FDCWD ? name.c_str() : name.c_str() + base;
    const int fd = ::openat(dirFd, at, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      After({.op = Op::kCreate, .fd = fd, .path = name.c_str()});
      return fd;
    }
    // Only a name already taken is retried, at most 100 times.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool Unlink(const std::string& path, bool failable, int dirFd) {
  const Event unlink{.op = Op::kUnlink, .path = path.c_str()};
  const char* at = dirFd == AT_FDCWD || path.rfind('/') == std::string::npos ? path.c_str()
                                                                              : path.c_str() + path.rfind('/') + 1;
  // A cleanup that is not failable skips before(), so no hook can stop it, but it is still
  // reported after.
  if ((failable && Before(unlink)) || ::unlinkat(dirFd, at, 0) != 0) return false;
  After(unlink);
  return true;
}

}  // namespace tambril::io::detail
