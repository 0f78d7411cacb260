// The rebuild writes its tables with the format library's one table writer
// (tambril/table_writer.h).
#pragma once

#include "ravlin/rebuild_io.h"
#include "ravlin/rebuild_sort.h"
#include "tambril/table_writer.h"

namespace ravlin::rebuild {

using tambril::TableStreamWriter;

}  // namespace ravlin::rebuild
