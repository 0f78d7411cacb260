// TNexUtil: the program's one handle on the table-utility library. It holds
// the open library session, the table-properties record the library fills for
// the properties panel, and the progress record handed to the engine with the
// progress routine.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "app/main_window/progress_view.h"
#include "nex/callback.h"
#include "ravlin/cur_props.h"

namespace mendwell {

inline constexpr std::size_t kProgressInfoBytes = sizeof(nex::ProgressInfo);
inline constexpr std::size_t kCurPropsBytes = ravlin::cur_props::kSize;
inline constexpr std::int32_t kCallbackProgress = nex::kCallbackProgress;

class TNexUtil {
 public:
  // Opens a library session; raises EDBEngineError when the library refuses.
  TNexUtil();
  // Ends the library session; raises EDBEngineError when the library refuses.
  virtual ~TNexUtil() noexcept(false);
  TNexUtil(const TNexUtil&) = delete;
  TNexUtil& operator=(const TNexUtil&) = delete;

  // True exactly when the library described the table into TableProps.
  bool GetTableProps(const std::string& path);
  // Registers ProgressCallback for progress reports with the engine, moving
  // `view` until it is removed again; both raise EDBEngineError when the
  // engine refuses.
  void RegisterProgress(ProgressView& view);
  void UnregisterProgress();

  std::array<std::uint8_t, kProgressInfoBytes> ProgressInfo{};
  std::array<std::uint8_t, kCurPropsBytes> TableProps{};
  std::uint16_t Session = 0;
};

// The engine's progress routine: moves the registered view's gauge for the
// report's phase (0 header, 1 indexes, 2 data, 8 rebuild), or tells it of a
// wait for the table's lock (9), then lets the view take its input. Reads the
// report, never writes it; returns 1 when the user gave the run up (the
// engine then stops the operation), else 0.
std::int32_t ProgressCallback(std::int32_t callbackType, std::uint32_t clientData, void* report);

}  // namespace mendwell
