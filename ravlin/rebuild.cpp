#include "ravlin/operations.h"

namespace ravlin {

nex::Result GetDescriptorCounts(const char*, std::uint16_t*[7]) {
  return nex::Fail(nex::kNotFound, "RvGetCRTblDescCount is not available in this build of the library");
}
nex::Result FillDescriptor(std::uint8_t*, const char*) {
  return nex::Fail(nex::kNotFound, "RvFillCRTblDesc is not available in this build of the library");
}
nex::Result RebuildTable(const char*, const char*, const char*, const char*, const char*, std::uint8_t*) {
  return nex::Fail(nex::kNotFound, "RvRebuildTable is not available in this build of the library");
}

}  // namespace ravlin
