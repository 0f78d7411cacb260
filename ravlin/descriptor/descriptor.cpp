// The structure descriptor of a table (ravlin/descriptor.h) as the library
// hands it out: the element counts of its seven arrays
// (RvGetCRTblDescCount), the arrays filled from the table's header
// (RvFillCRTblDesc), and a whole descriptor made for a rebuild
// (MakeDescriptor: counts, arrays and fill, as the desktop program does).
#include <cstring>
#include <optional>
#include <string>

#include "nex/errors.h"
#include "ravlin/api/operations.h"
#include "ravlin/api/progress.h"
#include "ravlin/api/table_access.h"
#include "ravlin/descriptor.h"
#include "ravlin/descriptor/elements.h"
#include "ravlin/rebuild_api.h"
#include "ravlin/table_names.h"
#include "tambril/coding.h"

namespace ravlin {

nex::Result GetDescriptorCounts(const char* tableName, std::uint16_t* counts[7]) {
  std::optional<OpenedHeader> opened;
  if (nex::Result r = OpenHeader(tableName, "RvGetCRTblDescCount", opened)) return r;
  const EncodedElements e = EncodeElements(opened->found.header);
  for (std::size_t i = 0; i < kArrayCount; ++i) *counts[i] = e.counts[i];
  return nex::kOk;
}

nex::Result FillDescriptor(std::uint8_t* descriptor, const char* tableName, std::size_t room7) {
  const char* function = "RvFillCRTblDesc";
  std::optional<OpenedHeader> opened;
  if (nex::Result r = OpenHeader(tableName, function, opened)) return r;
  const EncodedElements e = EncodeElements(opened->found.header);
  static constexpr const char* kNames[] = {"fields", "indexes", "auxiliary passwords", "validity checks",
                                           "references", "optional parameters", "optional parameter data"};
  // Everything is checked before anything is written.
  for (std::size_t a = 1; a <= kArrayCount; ++a) {
    const std::size_t need = e.counts[a - 1];
    const std::size_t room = a <= 6 ? DescriptorCount(descriptor, a) : room7;
    if (need > room)
      return nex::Fail(nex::kInvalidParameter, std::string(function) + ": " + tableName + ": array " + std::to_string(a) +
                                                   " (" + kNames[a - 1] + ") has room for " + std::to_string(room) +
                                                   " elements; the table needs " + std::to_string(need));
    if (room > 0 && DescriptorAddress(descriptor, a) == nullptr)
      return nex::Fail(nex::kInvalidParameter, std::string(function) + ": array " + std::to_string(a) + " (" +
                                                   kNames[a - 1] + ") has a count of " + std::to_string(room) +
                                                   " but no address");
  }
  for (std::size_t a = 1; a <= kArrayCount; ++a) {
    const std::size_t need = e.counts[a - 1];
    const std::size_t room = a <= 6 ? DescriptorCount(descriptor, a) : room7;
    if (room == 0) continue;
    auto* p = static_cast<std::uint8_t*>(DescriptorAddress(descriptor, a));
    if (need) std::memcpy(p, e.arrays[a - 1].data(), need * kElementBytes[a - 1]);
    if (room > need) std::memset(p + need * kElementBytes[a - 1], 0, (room - need) * kElementBytes[a - 1]);
  }
  return nex::kOk;
}

nex::Result MakeDescriptor(const std::string& tableName, const std::string& structureFrom, OwnedDescriptor& out,
                           const ProgressRoutine& progress) {
  const std::string from = structureFrom.empty() ? tableName : structureFrom;
  std::optional<Operation> operation;
  if (progress) operation.emplace(Operation::Routine(progress));
  if (tableName.size() > Descriptor::kTableNameBytes - 1)
    return nex::Fail(nex::kInvalidParameter, "the table path is " + std::to_string(tableName.size()) +
                                                 " bytes long; a descriptor holds at most 260: " + tableName);
  std::uint16_t counts[kArrayCount] = {};
  std::uint16_t* pointers[kArrayCount];
  for (std::size_t i = 0; i < kArrayCount; ++i) pointers[i] = &counts[i];
  if (nex::Result r = GetDescriptorCounts(from.c_str(), pointers)) return r;
  out.bytes.assign(Descriptor::kSize, 0);
  tambril::PutText(out.bytes.data() + Descriptor::kTableName, Descriptor::kTableNameBytes, tableName);
  tambril::PutText(out.bytes.data() + Descriptor::kDriverType, Descriptor::kDriverTypeBytes, names::kDriverType);
  tambril::PutText(out.bytes.data() + Descriptor::kErrorTable, Descriptor::kErrorTableBytes, names::kRebuildErrors);
  for (std::size_t a = 0; a < kArrayCount; ++a) {
    out.arrays[a].assign(static_cast<std::size_t>(counts[a]) * kElementBytes[a], 0);
    if (a < 6) SetDescriptorCount(out.bytes.data(), a + 1, counts[a]);
    SetDescriptorAddress(out.bytes.data(), a + 1, counts[a] ? out.arrays[a].data() : nullptr);
  }
  return FillDescriptor(out.bytes.data(), from.c_str(), counts[6]);
}

}  // namespace ravlin
