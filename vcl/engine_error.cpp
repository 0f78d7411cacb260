/*
 * Maps engine results to EDBEngineError, whose message is fixed when it is raised.
 */
#include "vcl/engine_error.h"

namespace vcl {

EDBEngineError::EDBEngineError(nex::Result code)
    : std::runtime_error(nex::ErrorMessage(code)), code_(code) {}

void Check(nex::Result result) {
  if (result != nex::kOk) throw EDBEngineError(result);
}

}  // namespace vcl
