// The properties panel: ten 16-bit figures of the chosen table.
#include <QLabel>

#include "app/main_window/command_support.h"
#include "app/main_window/main_form.h"
#include "app/main_window/nexutil.h"
#include "nex/errors.h"
#include "ravlin/ravlin.h"

namespace mendwell {

namespace cp = ravlin::cur_props;

void TMainForm::ShowTableInfo() {
  const std::string path = TablePath();
  // A table whose structure cannot be read shows no figures, never those of
  // the table chosen before, and the message line says why.
  static const QString kUnreadable = "The table's structure cannot be read: ";
  if (!Util) {
    ResetTableInfo();
    ShowMessage(kUnreadable + "the table-utility library session is not open: restart Mendwell.");
    return;
  }
  // The library's own result, for its reason; GetTableProps answers only
  // whether the call succeeded.
  const RvResult result = RvFillCURProps(Util->Session, path.c_str(), Util->TableProps.data());
  if (result != 0) {
    ResetTableInfo();
    ShowMessage(kUnreadable + PlainReason(result));
    return;
  }
  const struct {
    QLabel* label;
    std::size_t offset;
  } rows[] = {{FieldsLB, cp::kFields},
              {RecSizeLB, cp::kRecordSize},
              {IndexLB, cp::kIndexes},
              {ValidLB, cp::kValidities},
              {RefLB, cp::kReferences},
              {RestructLB, cp::kRestructureVersion},
              {AuxPassLB, cp::kAuxPasswords},
              {CodePageLB, cp::kCodePage},
              {BlockSizeLB, cp::kBlockSize},
              {TabLvlLB, cp::kTableLevel}};
  for (const auto& row : rows) {
    const unsigned value = Util->TableProps[row.offset] | (Util->TableProps[row.offset + 1] << 8);
    row.label->setText(QString::number(value));
    row.label->adjustSize();
  }
}

}  // namespace mendwell
