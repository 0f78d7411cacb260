// The Verify command: the library checks the chosen table, progress moves
// the gauges, and one outcome message is shown.
#include <QLabel>
#include <QPushButton>
#include <stdexcept>

#include "app/details/run_details.h"
#include "app/main_window/command_support.h"
#include "app/main_window/main_form.h"
#include "ravlin/ravlin.h"
#include "ravlin/verify_outcome.h"
#include "ravlin/table_names.h"
#include "vcl/engine_error.h"

namespace mendwell {

void RestartLibrarySession(TNexUtil& util) {
  vcl::Check(RvExit(util.Session));
  vcl::Check(RvInit(&util.Session));
}

const char* VerifyOutcome(std::int32_t level) { return ravlin::VerifyOutcomeText(level); }

QString PlainReason(nex::Result r) {
  if (r == nex::kCancelled) return "It was cancelled; the table is as it was.";
  QString text = QString::fromStdString(nex::PlainMessage(r));
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  if (!text.endsWith('.')) text += '.';
  return text;
}

void TMainForm::VerifyBtnClick(QObject*) {
  CommandRun run(*this, CancelBtn);
  ResetStatus();
  const std::string path = TablePath();
  if (!Util) throw std::runtime_error("The table-utility library session is not open.");
  Details->Clear();
  RestartLibrarySession(*Util);
  WithProgress(*Util, *this, [&] {
    std::int32_t level;
    const RvResult r = RvVerifyTable(Util->Session, path.c_str(), ravlin::names::kDriverType, ravlin::names::kVerifyTable, 0, 0,
                                     &level);
    // A refused call is never shown as nothing: the message says why.
    if (r == 0) {
      ShowMessage(VerifyOutcome(level));
      Details->Verified(path, level);
    } else {
      const QString reason = PlainReason(r);
      ShowMessage("Verification unsuccessful. " + reason);
      Details->Failed(path, RunDetails::Kind::kVerify, reason.toStdString());
    }
  });
}

}  // namespace mendwell
