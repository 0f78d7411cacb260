/*
 * Opens a Ravlin library session on construction and ends it on destruction, raising
 * EDBEngineError on failure. It also registers and unregisters ProgressCallback with the engine,
 * which routes progress reports to the main form's gauges.
 */
#include "utility/nexutil.h"

#include "app/main.h"
#include "nex/callback.h"
#include "ravlin/ravlin.h"
#include "vcl/engine_error.h"
#include "vcl/gauge.h"

namespace mendwell {

TNexUtil::TNexUtil() {
  // RvInit writes the session handle into Session.
  const RvResult r = RvInit(&Session);
  if (r != 0) {
    // A session the library did open despite the failure is ended quietly, so
    // the error shown is the one that explains the failure.
    if (Session != 0) RvExit(Session);
    vcl::Check(r);
  }
}

// noexcept(false) lets a failed RvExit propagate as EDBEngineError rather than terminating the
// program.
TNexUtil::~TNexUtil() noexcept(false) { vcl::Check(RvExit(Session)); }

bool TNexUtil::GetTableProps(const std::string& path) {
  return RvFillCURProps(Session, path.c_str(), TableProps.data()) == 0;
}

void TNexUtil::RegisterProgress() {
  vcl::Check(nex::RegisterCallback(0, kCallbackProgress, 0, kProgressInfoBytes, ProgressInfo.data(), ProgressCallback));
}

void TNexUtil::UnregisterProgress() {
  // Passing a null callback with the same arguments removes the registration.
  vcl::Check(nex::RegisterCallback(0, kCallbackProgress, 0, kProgressInfoBytes, ProgressInfo.data(), nullptr));
}

std::int32_t ProgressCallback(std::int32_t callbackType, std::uint32_t, void* report) {
  if (callbackType != kCallbackProgress || !report || !MainForm) return 0;
  const auto* info = static_cast<const std::uint8_t*>(report);
  // The first two bytes form a little-endian value; for example, 0x32 0x00 gives 50.
  const unsigned percent = info[0] | (info[1] << 8);
  vcl::TGauge* gauge = nullptr;
  // Byte 263 selects the gauge, and unknown values are ignored. Every path returns 0.
  switch (info[263]) {
    case 0: gauge = MainForm->PBHeader; break;
    case 1: gauge = MainForm->PBIndexes; break;
    case 2: gauge = MainForm->PBData; break;
    case 8: gauge = MainForm->PBRebuild; break;
    default: return 0;
  }
  gauge->setProgress(static_cast<int>(percent));
  return 0;
}

}  // namespace mendwell
