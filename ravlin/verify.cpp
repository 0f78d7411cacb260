/*
 * Entry point for RvVerifyTable; in this build it always fails with kNotFound.
 */
#include "ravlin/operations.h"

namespace ravlin {

nex::Result VerifyTable(const char*, const char*, const char*, std::int32_t*) {
  return nex::Fail(nex::kNotFound, "RvVerifyTable is not available in this build of the library");
}

}  // namespace ravlin
