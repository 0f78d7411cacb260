#include "nex/engine.h"

#include <map>
#include <utility>

#include "nex/callback.h"

namespace nex::engine {
namespace {

struct State {
  std::mutex mutex;
  bool active = false;
  std::vector<Alias> aliases;
  std::map<std::uint32_t, std::shared_ptr<Cursor>> cursors;
  std::uint32_t lastHandle = 0;
};

State& TheState() {
  static State state;
  return state;
}

}  // namespace

std::unique_lock<std::mutex> Lock() { return std::unique_lock(TheState().mutex); }

bool SessionActive() { return TheState().active; }

void SetSession(bool active, std::vector<Alias> aliases) {
  State& state = TheState();
  state.active = active;
  state.aliases = std::move(aliases);
  // Cursor objects may still be referenced by an operation in progress;
  // they die with its last shared_ptr.
  state.cursors.clear();
  DropCallbacks();
}

const std::vector<Alias>& Aliases() { return TheState().aliases; }

const Alias* FindAlias(std::string_view name) {
  for (const Alias& alias : TheState().aliases) {
    if (alias.name == name) return &alias;
  }
  return nullptr;
}

std::uint32_t AddCursor(std::shared_ptr<Cursor> cursor) {
  State& state = TheState();
  // Handles are not reused until the counter wraps, so a stale handle held
  // by a client is very unlikely to name someone else's cursor.
  for (std::uint64_t tries = 0; tries <= UINT32_MAX; ++tries) {
    std::uint32_t handle = ++state.lastHandle;
    if (handle == 0) continue;
    auto [it, inserted] = state.cursors.try_emplace(handle);
    if (inserted) {
      it->second = std::move(cursor);
      return handle;
    }
  }
  return 0;
}

std::shared_ptr<Cursor> FindCursor(std::uint32_t handle) {
  State& state = TheState();
  auto it = state.cursors.find(handle);
  return it == state.cursors.end() ? nullptr : it->second;
}

bool RemoveCursor(std::uint32_t handle) {
  if (TheState().cursors.erase(handle) == 0) return false;
  DropCursorCallbacks(handle);
  return true;
}

}  // namespace nex::engine
