// Internal to the file layer: reporting calls to the installed io::Hooks.
#pragma once

#include "tambril/file_io.h"

namespace tambril::io::detail {

// Before a call: 0 to make it, or the errno value it fails with unmade
// (errno is then set to it).
int Before(const Event& event);
// After a call that succeeded.
void After(const Event& event);

}  // namespace tambril::io::detail
