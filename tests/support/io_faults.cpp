#include "tests/support/io_faults.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace mendwell::testing {
namespace {

using tambril::io::Event;
using tambril::io::Op;

bool IsChange(Op op) { return op != Op::kOpen && op != Op::kRead; }

const char* OpName(Op op) {
  switch (op) {
    case Op::kOpen: return "open";
    case Op::kRead: return "read";
    case Op::kCreate: return "create";
    case Op::kWrite: return "write";
    case Op::kSync: return "sync";
    case Op::kRename: return "rename";
    case Op::kLink: return "link";
    case Op::kUnlink: return "unlink";
    case Op::kMkdir: return "mkdir";
    case Op::kSyncDir: return "sync folder";
    case Op::kRmdir: return "rmdir";
    case Op::kChown: return "chown";
  }
  return "?";
}

class Injector : public tambril::io::Hooks {
 public:
  int before(const Event& e) override {
    if ((steps == Steps::kChanges && !IsChange(e.op)) || (steps == Steps::kReads && e.op != Op::kRead)) return 0;
    // Reads are made on several threads at once (a rebuild and its check,
    // a check's walks): a few failing reads after the first fail on the
    // thread that met the first, as its retries of the same place would.
    const bool onItsThread = steps == Steps::kReads && count != UINT64_MAX;
    if (onItsThread && retriesLeft > 0 && failedOn == std::this_thread::get_id()) {
      --retriesLeft;
      return EIO;
    }
    const std::uint64_t step = ++taken;
    if (failAt == 0 || step < failAt || step - failAt >= (onItsThread ? std::uint64_t{1} : count.load())) return 0;
    if (mode == FaultMode::kExit) ::_exit(kCrashExitStatus);
    if (onItsThread) {
      failedOn = std::this_thread::get_id();
      retriesLeft = count - 1;
    }
    return EIO;
  }

  // Atomic: a rebuild reads on several threads. Which thread meets the
  // failing step is then not fixed, and tests accept either.
  std::atomic<std::uint64_t> failAt = 0, count = 1, taken = 0, retriesLeft = 0;
  std::atomic<std::thread::id> failedOn{};
  FaultMode mode = FaultMode::kThrow;
  Steps steps = Steps::kChanges;
};

Injector g_injector;

}  // namespace

void SetFault(std::uint64_t failAt, FaultMode mode, Steps steps, std::uint64_t count) {
  g_injector.failAt = failAt;
  g_injector.mode = mode;
  g_injector.steps = steps;
  g_injector.count = count;
  g_injector.taken = 0;
  g_injector.retriesLeft = 0;
  tambril::io::SetHooks(&g_injector);
}

void ClearFault() {
  g_injector.failAt = 0;
  tambril::io::SetHooks(nullptr);
}

std::uint64_t StepsTaken() { return g_injector.taken; }

// ---------------------------------------------------------------------------

namespace fs = std::filesystem;

struct Recorder::Impl : tambril::io::Hooks {
  struct Call {
    Op op;
    int inode = -1;  // the file written or synced; a new file's
    std::string path, to;  // relative to the root
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> data;
  };

  fs::path root;
  std::vector<std::vector<std::uint8_t>> initial;  // per inode: content at the start
  std::map<std::string, int> startNames;           // relative path -> inode
  std::set<std::string> startFolders;
  std::vector<Call> calls;
  // While recording: the live names and the descriptors of new files.
  std::map<std::string, int> names;
  std::map<int, int> fdInode;
  tambril::io::Hooks* previous = nullptr;
  bool recording = false;
  std::mutex mutex;  // over calls and the maps, while recording

  // The path relative to the root ("" for the root), or nullopt for one
  // outside it.
  std::optional<std::string> Relative(const char* path) const {
    if (!path) return std::nullopt;
    fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::current_path() / path;
    p = p.lexically_normal();
    if (!p.empty() && p.filename().empty()) p = p.parent_path();  // "dir/" -> "dir"
    const fs::path r = p.lexically_relative(root);
    if (r.empty() || *r.begin() == "..") return std::nullopt;
    return r == "." ? std::string() : r.string();
  }

  void after(const Event& e) override {
    if (e.op == Op::kOpen || e.op == Op::kRead || e.op == Op::kChown) return;
    // A rebuild writes its new table on a thread of its own while the
    // salvage may spill to scratch files.
    const std::lock_guard lock(mutex);
    Call c;
    c.op = e.op;
    switch (e.op) {
      case Op::kOpen:
      case Op::kRead:
      case Op::kChown: return;
      case Op::kCreate: {
        const auto rel = Relative(e.path);
        if (!rel || rel->empty()) return;
        c.path = *rel;
        c.inode = static_cast<int>(initial.size());
        initial.emplace_back();
        names[c.path] = c.inode;
        fdInode[e.fd] = c.inode;
        break;
      }
      case Op::kWrite: {
        // Only new files are written, through the descriptor they were
        // created with and kept open while written.
        auto it = fdInode.find(e.fd);
        if (it == fdInode.end()) return;
        c.inode = it->second;
        c.offset = e.offset;
        const auto* p = static_cast<const std::uint8_t*>(e.data);
        c.data.assign(p, p + e.size);
        break;
      }
      case Op::kSync: {
        // By name where the call gives one: descriptor numbers are reused
        // after a file is closed, and closes are not reported.
        const auto rel = Relative(e.path);
        auto n = rel ? names.find(*rel) : names.end();
        if (n != names.end()) {
          c.inode = n->second;
        } else {
          auto it = e.path ? fdInode.end() : fdInode.find(e.fd);
          if (it == fdInode.end()) return;
          c.inode = it->second;
        }
        break;
      }
      case Op::kRename:
      case Op::kLink: {
        const auto from = Relative(e.path), to = Relative(e.to);
        if (!from || !to) return;
        c.path = *from;
        c.to = *to;
        auto it = names.find(c.path);
        if (it != names.end()) {
          names[c.to] = it->second;
          if (e.op == Op::kRename) names.erase(c.path);
        }
        break;
      }
      case Op::kUnlink:
      case Op::kMkdir:
      case Op::kRmdir:
      case Op::kSyncDir: {
        const auto rel = Relative(e.path);
        if (!rel) return;
        c.path = *rel;
        if (e.op == Op::kUnlink) names.erase(c.path);
        break;
      }
    }
    calls.push_back(std::move(c));
    if (previous) previous->after(e);
  }

  int before(const Event& e) override { return previous ? previous->before(e) : 0; }

  static std::string FolderOf(const std::string& relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
  }
};

Recorder::Recorder(std::string root) : impl_(std::make_unique<Impl>()) {
  impl_->root = fs::path(root).lexically_normal();
  for (const auto& e : fs::recursive_directory_iterator(impl_->root)) {
    const std::string rel = e.path().lexically_relative(impl_->root).string();
    if (e.is_directory() && !e.is_symlink()) {
      impl_->startFolders.insert(rel);
    } else if (e.is_regular_file() && !e.is_symlink()) {
      std::ifstream in(e.path(), std::ios::binary);
      impl_->startNames[rel] = static_cast<int>(impl_->initial.size());
      impl_->initial.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  impl_->names = impl_->startNames;
  impl_->previous = tambril::io::SetHooks(impl_.get());
  impl_->recording = true;
}

Recorder::~Recorder() { stop(); }

void Recorder::stop() {
  if (!impl_->recording) return;
  tambril::io::SetHooks(impl_->previous);
  impl_->recording = false;
}

std::size_t Recorder::size() const { return impl_->calls.size(); }

std::string Recorder::describe(std::size_t i) const {
  const Impl::Call& c = impl_->calls.at(i);
  std::string out = std::string(OpName(c.op)) + " ";
  if (c.op == Op::kWrite || c.op == Op::kSync) out += "file #" + std::to_string(c.inode);
  if (c.op == Op::kWrite) out += " at " + std::to_string(c.offset) + " (" + std::to_string(c.data.size()) + " bytes)";
  if (!c.path.empty() || c.op == Op::kSyncDir) out += "\"" + c.path + "\"";
  if (!c.to.empty()) out += " -> \"" + c.to + "\"";
  return out;
}

void Recorder::replay(std::size_t cut, Unsynced unsynced, const std::string& into) const {
  const Impl& m = *impl_;
  if (cut > m.calls.size()) throw std::invalid_argument("cut past the record");
  using Kind = Unsynced;
  // The last sync of each file and of each folder before the cut.
  std::map<int, std::size_t> fileSynced;
  std::map<std::string, std::size_t> folderSynced;
  for (std::size_t i = 0; i < cut; ++i) {
    const Impl::Call& c = m.calls[i];
    if (c.op == Op::kSync) fileSynced[c.inode] = i;
    if (c.op == Op::kSyncDir) folderSynced[c.path] = i;
  }
  // File data: what was synced, and of the rest what the kind keeps.
  std::vector<std::vector<std::uint8_t>> content = m.initial;
  std::map<int, std::vector<std::size_t>> pending;  // unsynced writes per file
  for (std::size_t i = 0; i < cut; ++i) {
    const Impl::Call& c = m.calls[i];
    if (c.op != Op::kWrite) continue;
    auto s = fileSynced.find(c.inode);
    if (s != fileSynced.end() && s->second > i) {
      auto& bytes = content[c.inode];
      if (bytes.size() < c.offset + c.data.size()) bytes.resize(c.offset + c.data.size());
      std::copy(c.data.begin(), c.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
    } else {
      pending[c.inode].push_back(i);
    }
  }
  for (const auto& [inode, writes] : pending) {
    std::size_t from = 0;
    if (unsynced == Kind::kDropped) from = writes.size();
    if (unsynced == Kind::kReordered) from = (writes.size() + 1) / 2;  // the earlier half is lost
    for (std::size_t w = from; w < writes.size(); ++w) {
      const Impl::Call& c = m.calls[writes[w]];
      auto& bytes = content[inode];
      if (bytes.size() < c.offset + c.data.size()) bytes.resize(c.offset + c.data.size());
      std::copy(c.data.begin(), c.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
    }
  }
  // Names: a change to a folder survives when the folder was synced after
  // it; otherwise only where the kind keeps unsynced changes (in order: a
  // journal commits names in the order they were made).
  auto survives = [&](std::size_t i, const std::string& relative) {
    if (unsynced != Kind::kDropped) return true;
    auto s = folderSynced.find(Impl::FolderOf(relative));
    return s != folderSynced.end() && s->second > i;
  };
  std::map<std::string, int> names = m.startNames;
  std::set<std::string> folders = m.startFolders;
  for (std::size_t i = 0; i < cut; ++i) {
    const Impl::Call& c = m.calls[i];
    switch (c.op) {
      case Op::kCreate:
        if (survives(i, c.path)) names[c.path] = c.inode;
        break;
      case Op::kRename:
      case Op::kLink: {
        if (!survives(i, c.to)) break;
        auto from = names.find(c.path);
        if (from == names.end()) break;
        if (c.op == Op::kLink && names.count(c.to)) break;
        const int inode = from->second;
        if (c.op == Op::kRename && survives(i, c.path)) names.erase(from);
        names[c.to] = inode;
        break;
      }
      case Op::kUnlink:
        if (survives(i, c.path)) names.erase(c.path);
        break;
      case Op::kMkdir:
        if (survives(i, c.path)) folders.insert(c.path);
        break;
      case Op::kRmdir:
        // Removed only when empty: what was in it is gone with it below.
        if (survives(i, c.path)) folders.erase(c.path);
        break;
      default: break;
    }
  }
  const fs::path out(into);
  for (const std::string& f : folders) {
    // A folder whose own parent entry was lost is lost with everything in it.
    bool reachable = true;
    for (std::string p = Impl::FolderOf(f); !p.empty(); p = Impl::FolderOf(p)) reachable = reachable && folders.count(p);
    if (reachable) fs::create_directories(out / f);
  }
  for (const auto& [name, inode] : names) {
    const std::string folder = Impl::FolderOf(name);
    if (!folder.empty() && !fs::is_directory(out / folder)) continue;
    std::ofstream o(out / name, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(content[inode].data()), static_cast<std::streamsize>(content[inode].size()));
    if (!o) throw std::runtime_error("cannot write " + (out / name).string());
  }
}

}  // namespace mendwell::testing
