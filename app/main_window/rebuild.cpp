// The Rebuild command: verify, read the table's structure into a structure
// descriptor, and have the library rebuild the table from it.
#include <QLabel>
#include <QPushButton>
#include <array>
#include <cstring>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "app/details/run_details.h"
#include "app/main_window/command_support.h"
#include "app/main_window/main_form.h"
#include "ravlin/descriptor.h"
#include "ravlin/ravlin.h"
#include "ravlin/table_names.h"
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
  CommandRun run(*this, CancelBtn);
  ResetStatus();
  const std::string path = TablePath();
  // The descriptor's name field holds 260 bytes and a zero; a longer path is
  // refused before the library is called at all.
  if (path.size() > ravlin::Descriptor::kTableNameBytes - 1)
    throw std::runtime_error("The table path is " + std::to_string(path.size()) +
                             " bytes long; Rebuild accepts at most 260 bytes: " + path);
  if (!Util) throw std::runtime_error("The table-utility library session is not open.");
  Details->Clear();
  RestartLibrarySession(*Util);
  WithProgress(*Util, *this, [&] { RebuildWithProgress(path); });
}

void TMainForm::RebuildWithProgress(const std::string& path) {
  std::int32_t level = 0;  // read only to explain a structure that cannot be read
  if (const RvResult r = RvVerifyTable(Util->Session, path.c_str(), ravlin::names::kDriverType, ravlin::names::kVerifyTable, 0, 0, &level)) {
    const QString text = "Rebuild was not successful. " + PlainReason(r);
    Details->Failed(path, RunDetails::Kind::kRebuild, text.toStdString(), -1, false);
    // Given up by the user: the message line says so, and no box is needed.
    if (r == nex::kCancelled) {
      ShowMessage(text);
      return;
    }
    throw std::runtime_error("Rebuild could not check the table first. " + PlainReason(r).toStdString());
  }
  std::array<std::uint16_t, ravlin::kArrayCount> counts{};
  if (const RvResult r = RvGetCRTblDescCount(Util->Session, path.c_str(), &counts[0], &counts[1], &counts[2],
                                             &counts[3], &counts[4], &counts[5], &counts[6])) {
    // A failure is never shown as nothing: the reason, and for a table whose
    // header is lost, the way to rebuild it all the same.
    const QString text = "Rebuild was not successful. " + PlainReason(r);
    // The details window gives its own advice, with the button that follows it.
    Details->Failed(path, RunDetails::Kind::kRebuild, text.toStdString(), level);
    ShowMessage(level == 3 ? text + " The table's header is lost: rebuild it with the structure of another table "
                                    "(Details..., or tambril rebuild TABLE --structure OTHER.db)."
                           : text);
    return;
  }
  std::vector<std::uint8_t> descriptor(ravlin::Descriptor::kSize, 0);
  std::memcpy(descriptor.data() + ravlin::Descriptor::kTableName, path.c_str(), path.size() + 1);
  std::memcpy(descriptor.data() + ravlin::Descriptor::kDriverType, ravlin::names::kDriverType,
              sizeof ravlin::names::kDriverType - 1);
  std::memcpy(descriptor.data() + ravlin::Descriptor::kErrorTable, ravlin::names::kRebuildErrors,
              sizeof ravlin::names::kRebuildErrors - 1);
  // Arrays already obtained are released even when a later one cannot be.
  DescriptorArrays arrays;
  for (std::size_t n = 0; n < ravlin::kArrayCount; ++n) {
    if (n < 6) ravlin::SetDescriptorCount(descriptor.data(), n + 1, counts[n]);
    ravlin::SetDescriptorAddress(descriptor.data(), n + 1, arrays.obtain(n, counts[n]));
  }
  if (const RvResult r = RvFillCRTblDesc(Util->Session, descriptor.data(), path.c_str(), 0)) {
    vcl::MessageDlg("Error Filling table structure", vcl::mtError, vcl::mbOK, 0);
    const QString text = "Rebuild was not successful. The table's structure could not be read: " + PlainReason(r);
    ShowMessage(text);
    Details->Failed(path, RunDetails::Kind::kRebuild, text.toStdString(), level);
    return;
  }
  const RvResult r = RvRebuildTable(Util->Session, path.c_str(), ravlin::names::kDriverType, ravlin::names::kBackup,
                                     ravlin::names::kKeyViolations, ravlin::names::kProblems,
                                    descriptor.data());
  if (r == 0) {
    ShowMessage("Rebuild was successful.");
    Details->Rebuilt(path);
  } else {
    const QString text = "Rebuild was not successful. " + PlainReason(r);
    ShowMessage(text);
    Details->Failed(path, RunDetails::Kind::kRebuild, text.toStdString(), level);
  }
}

}  // namespace mendwell
