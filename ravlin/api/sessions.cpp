/*
 * Keeps, in process-wide statics, the set of open session handles and the descriptor counts each
 * session last reported per table name. OpenSession requires an active engine session and hands
 * out the next free nonzero handle. CheckSession gates every other entry point, and CloseSession
 * drops the handle with all counts remembered for it. RememberCounts and ReportedCounts carry
 * count 7 from RvGetCRTblDescCount to RvFillCRTblDesc.
 */
#include "ravlin/api/sessions.h"

#include <map>
#include <set>
#include <string>

#include "nex/session.h"

namespace ravlin {
namespace {

std::set<std::uint16_t>& Open() {
  static std::set<std::uint16_t> open;
  return open;
}

// Keyed by handle first, then table name, so all of one session's entries sit next to each other
// in the map.
std::map<std::pair<std::uint16_t, std::string>, std::array<std::uint16_t, 7>>& Reported() {
  static std::map<std::pair<std::uint16_t, std::string>, std::array<std::uint16_t, 7>> reported;
  return reported;
}

// Handles are handed out in rising order and wrap around, skipping 0 and any
// still open, so a stale handle is unlikely to name a newer session.
std::uint16_t& LastHandle() {
  static std::uint16_t last = 0;
  return last;
}

}  // namespace

nex::Result OpenSession(std::uint16_t* handle) {
  if (!handle) return nex::Fail(nex::kInvalidParameter, "RvInit: no place for the session handle");
  if (!nex::SessionActive()) return nex::Fail(nex::kNoSession, "RvInit: the engine session must be started first");
  auto& open = Open();
  if (open.size() >= kMaxSessions)
    return nex::Fail(nex::kTooManyLibrarySessions, "RvInit: " + std::to_string(kMaxSessions) + " sessions are open");
  std::uint16_t h = LastHandle();
  // The search starts just after the last handle given. With last at 65535 the increment wraps to
  // 0, which is skipped, giving 1. The loop ends because at most kMaxSessions (64) handles are
  // open at once.
  do {
    ++h;
  } while (h == 0 || open.count(h));
  LastHandle() = h;
  open.insert(h);
  *handle = h;
  return nex::kOk;
}

nex::Result CloseSession(std::uint16_t handle) {
  if (Open().erase(handle) == 0)
    return nex::Fail(nex::kInvalidLibrarySession, "RvExit: session handle " + std::to_string(handle) + " is not open");
  auto& reported = Reported();
  // The empty name sorts before any other, so lower_bound lands on this handle's first entry.
  // Erasing then runs until the key's handle changes.
  for (auto it = reported.lower_bound({handle, std::string()}); it != reported.end() && it->first.first == handle;)
    it = reported.erase(it);
  return nex::kOk;
}

void RememberCounts(std::uint16_t handle, const std::string& table, const std::array<std::uint16_t, 7>& counts) {
  auto& reported = Reported();
  // A session that asks about very many tables keeps its latest answers only.
  if (reported.size() >= 4096) reported.clear();
  reported[{handle, table}] = counts;
}

std::optional<std::array<std::uint16_t, 7>> ReportedCounts(std::uint16_t handle, const std::string& table) {
  const auto& reported = Reported();
  const auto it = reported.find({handle, table});
  if (it == reported.end()) return std::nullopt;
  return it->second;
}

nex::Result CheckSession(std::uint16_t handle, const char* function) {
  if (!Open().count(handle))
    return nex::Fail(nex::kInvalidLibrarySession,
                     std::string(function) + ": session handle " + std::to_string(handle) + " is not open");
  return nex::kOk;
}

}  // namespace ravlin
