// The outcome of a verify in words, as the window's message line and the
// tool show it: one text per error level 0 to 4, and "Verification
// unsuccessful." for any other value (the level is compared as an unsigned
// number, so a negative one is not a level).
#pragma once

#include <cstdint>

namespace ravlin {

inline const char* VerifyOutcomeText(std::int32_t level) {
  static const char* const kTexts[] = {
      "Verification Successful. Table has no errors.",
      "Verification Successful. Verification completed.",
      "Verification Successful. Verification could not be completed.",
      "Verification Successful. Table must be rebuild manually.",
      "Verification Successful. Table cannot be rebuilt.",
  };
  const auto u = static_cast<std::uint32_t>(level);
  return u <= 4 ? kTexts[u] : "Verification unsuccessful.";
}

}  // namespace ravlin
