// The rebuild sorts with the format library's bounded-memory sorter
// (tambril/sorter.h).
#pragma once

#include "ravlin/rebuild_io.h"
#include "tambril/sorter.h"

namespace ravlin::rebuild {

using tambril::ExternalSorter;

}  // namespace ravlin::rebuild
