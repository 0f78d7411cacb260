#include "app/main_window/nexutil.h"

#include <cstring>

#include "nex/callback.h"
#include "ravlin/ravlin.h"
#include "vcl/engine_error.h"

namespace mendwell {
namespace {

// The view the registered routine moves; the engine's routine carries no
// pointer of its own.
ProgressView* registeredView = nullptr;

}  // namespace

TNexUtil::TNexUtil() {
  const RvResult r = RvInit(&Session);
  if (r != 0) {
    // A session the library did open despite the failure is ended quietly, so
    // the error shown is the one that explains the failure.
    if (Session != 0) RvExit(Session);
    vcl::Check(r);
  }
}

TNexUtil::~TNexUtil() noexcept(false) {
  registeredView = nullptr;  // its window is going away with this session
  vcl::Check(RvExit(Session));
}

bool TNexUtil::GetTableProps(const std::string& path) {
  return RvFillCURProps(Session, path.c_str(), TableProps.data()) == 0;
}

void TNexUtil::RegisterProgress(ProgressView& view) {
  registeredView = &view;
  vcl::Check(nex::RegisterCallback(0, kCallbackProgress, 0, kProgressInfoBytes, ProgressInfo.data(), ProgressCallback));
}

void TNexUtil::UnregisterProgress() {
  registeredView = nullptr;
  vcl::Check(nex::RegisterCallback(0, kCallbackProgress, 0, kProgressInfoBytes, ProgressInfo.data(), nullptr));
}

std::int32_t ProgressCallback(std::int32_t callbackType, std::uint32_t, void* report) {
  if (callbackType != kCallbackProgress || !report || !registeredView) return 0;
  // Read field by field from the bytes: the report need not be aligned.
  const auto* info = static_cast<const std::uint8_t*>(report);
  const std::uint8_t* p = info + offsetof(nex::ProgressInfo, percentDone);
  const unsigned percent = p[0] | (p[1] << 8);
  ProgressPhase phase;
  switch (info[offsetof(nex::ProgressInfo, phase)]) {
    case nex::kPhaseHeader: phase = ProgressPhase::kHeader; break;
    case nex::kPhaseIndexes: phase = ProgressPhase::kIndexes; break;
    case nex::kPhaseData: phase = ProgressPhase::kData; break;
    case nex::kPhaseRebuild: phase = ProgressPhase::kRebuild; break;
    case nex::kPhaseWaiting: {
      // The message is NUL-terminated within its field, whatever the sender put there.
      const auto* text = reinterpret_cast<const char*>(info + offsetof(nex::ProgressInfo, message));
      const std::size_t field = sizeof(nex::ProgressInfo::message);
      registeredView->ShowWaiting(static_cast<int>(percent), std::string(text, strnlen(text, field)));
      return registeredView->Pump() ? 1 : 0;
    }
    default: return 0;
  }
  registeredView->ShowProgress(phase, static_cast<int>(percent));
  return registeredView->Pump() ? 1 : 0;
}

}  // namespace mendwell
