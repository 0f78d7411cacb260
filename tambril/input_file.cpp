// Reading files through the file layer (input_file.h).
#include "tambril/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "tambril/error.h"
#include "tambril/io_calls.h"
#include "tambril/output_files.h"

namespace tambril {

using io::detail::ErrnoText;
using io::detail::Hash;
using io::detail::Io;
using io::detail::kBufferBytes;
using io::detail::OpenRegular;
using io::detail::ReadAt;
using io::detail::ReadOrThrow;

InputFile::InputFile(const std::string& path) : path_(path) {
  fd_ = OpenRegular(path, O_RDONLY, &size_);
  // OpenRegular reports a file that opened but is not regular as EINVAL. Any other errno,
  // including one a hook injected, is described as a failure to open.
  if (fd_ < 0) Io(path + (errno == EINVAL ? std::string(": is not a regular file") : ": cannot open: " + ErrnoText()));
}

InputFile::InputFile(const Directory& dir, const std::string& name) : path_(dir.path() + "/" + name) {
  // The name is opened relative to dir.fd(), and O_NOFOLLOW makes a symbolic link in its last
  // component fail with ELOOP instead of opening its target. path_ serves only for messages and
  // hooks.
  fd_ = OpenRegular(path_, O_RDONLY | O_NOFOLLOW, &size_, dir.fd(), name.c_str());
  if (fd_ < 0)
    Io(path_ + (errno == EINVAL ? std::string(": is not a regular file")
                : errno == ELOOP ? std::string(": is a symbolic link, which is not followed here")
                                 : ": cannot open: " + ErrnoText()));
}

InputFile::InputFile(int fd, const std::string& path) : path_(path) {
  struct stat st;
  // A close-on-exec duplicate, so the destructor closes only this copy and the caller's descriptor
  // stays open. Unlike the other constructors, this open and its fstat are not reported to the
  // hooks.
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) Io(path + ": cannot open: " + ErrnoText());
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) Io(path + ": is not a regular file");
  size_ = static_cast<std::uint64_t>(st.st_size);
}

bool InputFile::sameFileAs(const Directory& dir, const std::string& name) const {
  struct stat a, b;
  // The same device and inode mean the same file. AT_SYMLINK_NOFOLLOW compares a link standing at
  // name as the link itself, and a failed stat on either side gives false.
  return ::fstat(fd_, &a) == 0 && ::fstatat(dir.fd(), name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool InputFile::sameFileAs(int fd) const {
  struct stat a, b;
  return ::fstat(fd_, &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Throws on a device error. A count below size means the end of the file was reached.
std::size_t InputFile::read(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
  return ReadOrThrow(fd_, offset, out, size, path_);
}

bool InputFile::tryRead(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t* got) const {
  return ReadAt(fd_, offset, out, size, got);
}

void InputFile::markUnreadable(std::uint64_t first, std::uint64_t end) const {
  if (first >= end) return;
  const std::lock_guard<std::mutex> guard(unreadableMutex_);
  // Kept sorted and merged: a check or a salvage reads a bad place more than once.
  auto it = std::lower_bound(unreadable_.begin(), unreadable_.end(), std::make_pair(first, std::uint64_t{0}));
  // lower_bound on (first, 0) finds the first range that starts at or after first, and the step
  // back takes in a previous range that reaches first. Ranges that only touch are merged too: with
  // [0,4096) and [8192,12288) held, marking [4096,8192) widens the first range to [0,8192), and
  // the loop then absorbs the second, leaving [0,12288).
  if (it != unreadable_.begin() && std::prev(it)->second >= first) --it;
  if (it != unreadable_.end() && it->first <= end) {
    it->first = std::min(it->first, first);
    it->second = std::max(it->second, end);
    while (std::next(it) != unreadable_.end() && std::next(it)->first <= it->second) {
      it->second = std::max(it->second, std::next(it)->second);
      unreadable_.erase(std::next(it));
    }
    return;
  }
  unreadable_.insert(it, {first, end});
}

std::size_t InputFile::readAround(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t unit) const {
  // Bytes past the size at open are zeroed, not read: with size_ 10000, offset 8192 and size 4096,
  // wanted is 1808 and the last 2288 bytes are zeros. An offset at or past the size gives wanted 0
  // and an all-zero buffer.
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ > offset ? size_ - offset : 0));
  std::memset(out + wanted, 0, size - wanted);
  std::size_t got = 0;
  if (!tryRead(offset, out, wanted, &got)) {
    // Unit by unit, to lose only what the device cannot give.
    got = 0;
    // A unit that fails is zeroed and recorded but counted as read, so the loop goes on past it. A
    // short read means the file now ends there.
    for (std::size_t at = 0; at < wanted; at += unit) {
      const std::size_t n = std::min(unit, wanted - at);
      std::size_t part = 0;
      if (!tryRead(offset + at, out + at, n, &part)) {
        std::memset(out + at, 0, n);
        markUnreadable(offset + at, offset + at + n);
      } else if (part < n) {
        got = at + part;
        break;
      }
      got = at + n;
    }
  }
  // Also reached when the first whole read succeeded but came back short.
  if (got < wanted) {
    // The file ended early: it shrank after it was opened.
    std::memset(out + got, 0, wanted - got);
    markUnreadable(offset + got, offset + wanted);
  }
  // The count within the size at open, zeroed parts included.
  return wanted;
}

bool InputFile::changed() const {
  // Only a smaller size counts, not growth. If fstat fails, no change is reported.
  if (!unreadable_.empty()) return true;
  struct stat st;
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < size_;
}

std::string DescribeRanges(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::string out;
  std::size_t shown = 0;
  for (const auto& [first, end] : ranges) {
    // At most eight ranges are listed. Ends print as end - 1 because ranges are half-open, so
    // [0,4096) reads "bytes 0 to 4095"; an empty list gives an empty string.
    if (shown == 8) {
      out += " and " + std::to_string(ranges.size() - shown) + " more ranges";
      break;
    }
    out += (shown++ ? ", " : "bytes ") + std::to_string(first) + " to " + std::to_string(end - 1);
  }
  return out;
}

bool SameContent(const std::string& a, const std::string& b) {
  try {
    InputFile fa(a), fb(b);
    if (fa.size() != fb.size()) return false;
    // Two empty files allocate nothing, skip the loop and compare equal.
    const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, fa.size()));
    std::vector<std::uint8_t> ba(bytes), bb(bytes);
    for (std::uint64_t at = 0; at < fa.size(); at += bytes) {
      const std::size_t na = fa.read(at, ba.data(), bytes);
      const std::size_t nb = fb.read(at, bb.data(), bytes);
      // A zero count means the file is now shorter than its size at open, where nothing would be
      // compared. Any open or read failure is caught below as false.
      if (na != nb || na == 0 || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    }
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::uint64_t FileChecksum(const InputFile& in) {
  Hash hash;
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, in.size())));
  for (std::uint64_t at = 0; at < in.size();) {
    // pread is called directly instead of through ReadAt, so these reads bypass the hooks. The
    // loop stops once at reaches the size at open.
    const ssize_t n = ::pread(in.fd_, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Io(in.path() + ": read failed: " + ErrnoText());
    if (n == 0) Io(in.path() + ": the file ended before its size when it was opened");
    hash.add(chunk.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return hash.digest();
}

}  // namespace tambril
