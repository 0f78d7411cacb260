// The properties panel: ten 16-bit figures of the chosen table.
#include <QLabel>

#include "app/main_form.h"
#include "app/nexutil.h"

namespace mendwell {

namespace cp = ravlin::cur_props;

void TMainForm::ShowTableInfo() {
  const std::string path = TablePath();
  // With no library session, or when GetTableProps gives false, this returns before any label is
  // set, so each keeps its earlier figure.
  if (!Util || !Util->GetTableProps(path)) return;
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
    // Each figure is two bytes, low byte first: bytes 0x34 then 0x12 give 0x1234, shown as 4660.
    const unsigned value = Util->TableProps[row.offset] | (Util->TableProps[row.offset + 1] << 8);
    row.label->setText(QString::number(value));
    // Resizes the label so a longer number is not cut off.
    row.label->adjustSize();
  }
}

}  // namespace mendwell
