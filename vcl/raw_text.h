// Names and paths are 8-bit byte strings that need not be valid in the
// locale's encoding. A combo box item or an edit shows them decoded, and keeps
// the exact bytes beside the text, so what goes back to the engine is what
// came from it.
#pragma once

#include <QByteArray>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QVariant>

namespace vcl {

inline constexpr int kRawBytesRole = Qt::UserRole + 1;

inline void AddRawItem(QComboBox& combo, const QByteArray& bytes) {
  combo.addItem(QFile::decodeName(bytes), bytes);
  combo.setItemData(combo.count() - 1, bytes, kRawBytesRole);
}

// The bytes of the selected item; its text encoded when it has none.
inline QByteArray RawCurrentText(const QComboBox& combo) {
  const QVariant raw = combo.currentData(kRawBytesRole);
  return raw.isValid() ? raw.toByteArray() : QFile::encodeName(combo.currentText());
}

inline void SetRawText(QLineEdit& edit, const QByteArray& bytes) {
  edit.setText(QFile::decodeName(bytes));
  edit.setProperty("rawBytes", bytes);
}

// The bytes last set, as long as the shown text still matches them.
inline QByteArray RawText(const QLineEdit& edit) {
  const QByteArray raw = edit.property("rawBytes").toByteArray();
  return QFile::decodeName(raw) == edit.text() ? raw : QFile::encodeName(edit.text());
}

}  // namespace vcl
