// Guaranteed-cleanup blocks of the two commands, innermost released first:
// the hourglass cursor (always ending at the default cursor) and the
// registered progress routine.
#pragma once

#include <cstdint>

#include "utility/nexutil.h"
#include "vcl/screen.h"

namespace mendwell {

class HourGlass {
 public:
  HourGlass() { vcl::Screen().setCursor(vcl::crHourGlass); }
  ~HourGlass() { vcl::Screen().setCursor(vcl::crDefault); }
  HourGlass(const HourGlass&) = delete;
  HourGlass& operator=(const HourGlass&) = delete;
};

// Runs `body` with the progress routine registered, and removes it however
// `body` ends. When removing it fails, that later error is the one that
// leaves, replacing any error already ending the command.
template <class Body>
void WithProgress(TNexUtil& util, Body&& body) {
  util.RegisterProgress();
  try {
    body();
  } catch (...) {
    util.UnregisterProgress();
    throw;
  }
  util.UnregisterProgress();
}

// Ends the library session and opens a fresh one into the same handle.
void RestartLibrarySession(TNexUtil& util);

// The Verify outcome message for an error level; the level is compared as an
// unsigned number, so a negative one is not a level.
const char* VerifyOutcome(std::int32_t level);

}  // namespace mendwell
