/*
 * Reports an exception that escaped Guarded, falling back to stderr when showing the error box
 * itself throws.
 */
#include "vcl/guard.h"

#include <cstdio>

namespace vcl::detail {

void ReportEscapedException(const char* what) noexcept {
  try {
    ShowErrorBox(what != nullptr ? QString::fromLocal8Bit(what)
                                 : QString::fromLatin1(kUnknownErrorText));
  } catch (...) {
    std::fprintf(stderr, "%s\n", what != nullptr ? what : kUnknownErrorText);
  }
}

}  // namespace vcl::detail
