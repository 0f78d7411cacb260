#include "vcl/open_dialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

namespace vcl {

TOpenDialog::TOpenDialog(QWidget* parent, const QString& name) : dialog_(new QFileDialog(parent)) {
  dialog_->setObjectName(name);
  dialog_->setOption(QFileDialog::DontUseNativeDialog);
  dialog_->setFileMode(QFileDialog::ExistingFile);
  dialog_->setAcceptMode(QFileDialog::AcceptOpen);
}

TOpenDialog::~TOpenDialog() { delete dialog_.data(); }

QStringList TOpenDialog::ToNameFilters(const QString& filter) {
  QStringList result;
  const QStringList parts = filter.split(QLatin1Char('|'));
  for (qsizetype i = 0; i < parts.size(); i += 2) {
    const QString description = parts[i].trimmed();
    QString patterns = i + 1 < parts.size() ? parts[i + 1].trimmed() : QString();
    if (description.isEmpty() && patterns.isEmpty()) continue;
    if (patterns.isEmpty()) patterns = QStringLiteral("*");
    QStringList list = patterns.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& pattern : list) pattern = pattern.trimmed();
    result << QStringLiteral("%1 (%2)").arg(description, list.join(QLatin1Char(' ')));
  }
  return result;
}

void TOpenDialog::setFilter(const QString& filter) {
  filter_ = filter;
  if (dialog_) dialog_->setNameFilters(ToNameFilters(filter));
}

void TOpenDialog::setDefaultExt(const QString& extension) {
  if (dialog_) dialog_->setDefaultSuffix(extension);
}

QString TOpenDialog::defaultExt() const { return dialog_ ? dialog_->defaultSuffix() : QString(); }

void TOpenDialog::setInitialDir(const QString& directory) {
  if (dialog_) dialog_->setDirectory(directory);
}

void TOpenDialog::setTitle(const QString& title) {
  if (dialog_) dialog_->setWindowTitle(title);
}

bool TOpenDialog::Execute() {
  if (!dialog_) return false;
  if (dialog_->exec() != QDialog::Accepted) return false;
  // exec() may have run code that deleted the dialog through its parent.
  if (!dialog_) return false;
  const QStringList chosen = dialog_->selectedFiles();
  if (chosen.isEmpty()) return false;
  fileName_ = QFileInfo(chosen.first()).absoluteFilePath();
  // The next use opens in the folder of this choice.
  dialog_->setDirectory(QFileInfo(fileName_).absolutePath());
  return true;
}

}  // namespace vcl
