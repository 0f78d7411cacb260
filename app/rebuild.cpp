// The Rebuild command: verify, read the table's structure into a structure
// descriptor, and have the library rebuild the table from it.
#include <QLabel>
#include <array>
#include <cstring>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "app/main_form.h"
#include "app/command_support.h"
#include "ravlin/descriptor.h"
#include "ravlin/ravlin.h"
#include "vcl/engine_error.h"
#include "vcl/message_dlg.h"

namespace mendwell {
namespace {

// The seven arrays of one run, released in order 1 to 7. A count of 0
// obtains nothing and leaves the address zero.
class DescriptorArrays {
 public:
  DescriptorArrays() = default;
  ~DescriptorArrays() {
    for (void* p : arrays_) std::free(p);
  }
  DescriptorArrays(const DescriptorArrays&) = delete;
  DescriptorArrays& operator=(const DescriptorArrays&) = delete;

  void* obtain(std::size_t n, std::uint16_t count) {
    const std::uint32_t bytes = static_cast<std::uint32_t>(count) * static_cast<std::uint32_t>(ravlin::kElementBytes[n]);
    if (bytes == 0) return nullptr;
    void* p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    arrays_[n] = p;
    return p;
  }

 private:
  std::array<void*, ravlin::kArrayCount> arrays_{};
};

}  // namespace

void TMainForm::RebuildBtnClick(QObject*) {
  CommandRun run(*this);
  ResetStatus();
  const std::string path = TablePath();
  // The descriptor's name field holds 260 bytes and a zero; a longer path is
  // refused before the library is called at all.
  if (path.size() > ravlin::Descriptor::kTableNameBytes - 1)
    throw std::runtime_error("The table path is " + std::to_string(path.size()) +
                             " bytes long; Rebuild accepts at most 260 bytes: " + path);
  if (!Util) throw std::runtime_error("The table-utility library session is not open.");
  RestartLibrarySession(*Util);
  WithProgress(*Util, *this, [&] { RebuildWithProgress(path); });
}

void TMainForm::RebuildWithProgress(const std::string& path) {
  std::int32_t level;  // written by the library, never examined here
  vcl::Check(RvVerifyTable(Util->Session, path.c_str(), "TAMBRIL", "VERIFY.DB", 0, 0, &level));
  std::array<std::uint16_t, ravlin::kArrayCount> counts{};
  if (RvGetCRTblDescCount(Util->Session, path.c_str(), &counts[0], &counts[1], &counts[2], &counts[3], &counts[4],
                          &counts[5], &counts[6]) != 0)
    return;
  std::vector<std::uint8_t> descriptor(ravlin::Descriptor::kSize, 0);
  std::memcpy(descriptor.data() + ravlin::Descriptor::kTableName, path.c_str(), path.size() + 1);
  std::memcpy(descriptor.data() + ravlin::Descriptor::kDriverType, "TAMBRIL", 7);
  std::memcpy(descriptor.data() + ravlin::Descriptor::kErrorTable, "Rebuild.DB", 10);
  // Arrays already obtained are released even when a later one cannot be.
  DescriptorArrays arrays;
  for (std::size_t n = 0; n < ravlin::kArrayCount; ++n) {
    if (n < 6) ravlin::SetDescriptorCount(descriptor.data(), n + 1, counts[n]);
    ravlin::SetDescriptorAddress(descriptor.data(), n + 1, arrays.obtain(n, counts[n]));
  }
  if (RvFillCRTblDesc(Util->Session, descriptor.data(), path.c_str(), 0) != 0) {
    vcl::MessageDlg("Error Filling table structure", vcl::mtError, vcl::mbOK, 0);
    return;
  }
  const RvResult r = RvRebuildTable(Util->Session, path.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB",
                                    descriptor.data());
  MessageLB->setText(r == 0 ? "Rebuild was successful." : "Rebuild was not successful.");
}

}  // namespace mendwell
