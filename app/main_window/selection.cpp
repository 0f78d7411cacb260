// Choosing the table: the alias list, the table list of an alias, and the
// directory way through the open-file dialog.
#include <QComboBox>
#include <QFile>
#include <QLineEdit>

#include "app/main_window/main_form.h"
#include "nex/databases.h"
#include "vcl/engine_error.h"
#include "vcl/open_dialog.h"
#include "vcl/raw_text.h"
#include "vcl/session.h"

namespace mendwell {
namespace {

constexpr std::size_t kNameOffset = offsetof(nex::DatabaseDesc, name);
constexpr std::size_t kPhysicalNameOffset = offsetof(nex::DatabaseDesc, physicalName);
constexpr std::size_t kPhysicalNameBytes = sizeof(nex::DatabaseDesc::physicalName);
constexpr std::size_t kTypeOffset = offsetof(nex::DatabaseDesc, type);

// A 32-byte text field: the bytes before the first zero, or all 32.
QByteArray Field32(const unsigned char* record, std::size_t offset) {
  const char* p = reinterpret_cast<const char*>(record + offset);
  return QByteArray(p, static_cast<int>(qstrnlen(p, 32)));
}

// The alias whose tables TableCombo lists, as an index into AliasCombo; -1
// while it lists none. Kept on TableCombo, the list it describes.
constexpr const char* kListedAlias = "listedAlias";

int ListedAlias(const QComboBox& tables) {
  const QVariant listed = tables.property(kListedAlias);
  return listed.isValid() ? listed.toInt() : -1;
}

// Replaces the items of `target` by those of `source`, each with its exact
// bytes.
void TakeItems(QComboBox& target, const QComboBox& source) {
  target.clear();
  for (int row = 0; row < source.count(); ++row) {
    vcl::AddRawItem(target, source.itemData(row, vcl::kRawBytesRole).toByteArray());
  }
}

}  // namespace

void TMainForm::LoadAliasNames() {
  AliasCombo->clear();
  std::uint32_t cursor = 0;
  vcl::Check(nex::OpenDatabaseList(&cursor));
  unsigned char record[sizeof(nex::DatabaseDesc)];
  // The end of the list and a failure both end the loop, without a message.
  while (nex::GetNextRecord(cursor, 0, record, nullptr) == 0) {
    if (Field32(record, kTypeOffset) == QByteArray("STANDARD"))
      vcl::AddRawItem(*AliasCombo, Field32(record, kNameOffset));
  }
  AliasCombo->setCurrentIndex(-1);
  vcl::Check(nex::CloseCursor(&cursor));
}

void TMainForm::AliasComboChange(QObject*) {
  // Listed aside first: when the engine cannot list the alias, the window
  // goes back to the alias whose tables it shows (none after a file chosen
  // by directory), so the alias box never names an alias whose tables,
  // table, figures and commands are not the ones on screen.
  QComboBox listed;
  try {
    Session1->GetTableNames(vcl::RawCurrentText(*AliasCombo), "*.*", true, false, listed);
  } catch (...) {
    AliasCombo->setCurrentIndex(ListedAlias(*TableCombo));
    throw;
  }
  TakeItems(*TableCombo, listed);
  TableCombo->setProperty(kListedAlias, AliasCombo->currentIndex());
  TableCombo->setCurrentIndex(-1);
  ResetStatus();
  ResetTableInfo();
  ClearTableLocation();
}

void TMainForm::TableComboChange(QObject*) { SelectAliasTable(); }

void TMainForm::SelectAliasTable() {
  const QByteArray alias = vcl::RawCurrentText(*AliasCombo);
  const QByteArray table = vcl::RawCurrentText(*TableCombo);
  unsigned char record[sizeof(nex::DatabaseDesc)];
  try {
    vcl::Check(nex::GetDatabaseDesc(alias.constData(), reinterpret_cast<nex::DatabaseDesc*>(record)));
  } catch (...) {
    // An alias the engine cannot describe has no table to show: nothing is
    // chosen any more, so no box names what the location, the figures and
    // the commands do not show.
    AliasCombo->setCurrentIndex(-1);
    TableCombo->clear();
    TableCombo->setProperty(kListedAlias, -1);
    ResetStatus();
    ResetTableInfo();
    ClearTableLocation();
    throw;
  }
  const char* physical = reinterpret_cast<const char*>(record + kPhysicalNameOffset);
  // Directory, the platform's separator, then the table entry; a directory
  // that already ends in a separator gives a doubled one, which is harmless.
  std::string path(physical, qstrnlen(physical, kPhysicalNameBytes));
  path += '/';
  path += table.toStdString();
  SetTableLocation(path);
  ResetStatus();
  ShowTableInfo();
}

void TMainForm::ByDirectBtnClick(QObject*) {
  if (!OpenDialog1->Execute()) return;
  SetTableLocation(QFile::encodeName(OpenDialog1->FileName()).toStdString());
  AliasCombo->setCurrentIndex(-1);
  TableCombo->clear();
  TableCombo->setProperty(kListedAlias, -1);
  ResetStatus();
  ShowTableInfo();
}

}  // namespace mendwell
