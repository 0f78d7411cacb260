// The properties panel: ten 16-bit figures of the chosen table.
#include <QLabel>

#include "app/main.h"
#include "utility/nexutil.h"

namespace mendwell {

void TMainForm::ShowTableInfo() {
  const std::string path = TablePath();
  // When no utility is loaded or the properties cannot be read, the labels keep whatever text they
  // had before.
  if (!Util || !Util->GetTableProps(path)) return;
  const struct {
    QLabel* label;
    std::size_t offset;
  } rows[] = {{FieldsLB, 295},   {RecSizeLB, 299},  {IndexLB, 303},    {ValidLB, 305},     {RefLB, 307},
              {RestructLB, 335}, {AuxPassLB, 345}, {CodePageLB, 347}, {BlockSizeLB, 387}, {TabLvlLB, 351}};
  for (const auto& row : rows) {
    // Two bytes, low byte first: bytes 0x10 then 0x02 give 0x0210, shown as 528.
    const unsigned value = Util->TableProps[row.offset] | (Util->TableProps[row.offset + 1] << 8);
    row.label->setText(QString::number(value));
    row.label->adjustSize();
  }
}

}  // namespace mendwell
