#include "vcl/open_dialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QStringList>

namespace vcl {
namespace {

// The file-name box of Qt's own dialog, which names it so; null should a Qt
// release stop doing that.
QLineEdit* NameBox(QFileDialog& dialog) { return dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")); }

// Keeps the dialog's completer popups off the screen while the dialog is
// not on it. A popup is a top-level window of its own: one left shown when
// the dialog closes covers whatever lies below it and takes the next click
// anywhere in the program. The completer may even open one after the dialog
// has closed, once a folder it asked about has finished loading.
class PopupGuard final : public QObject {
 public:
  explicit PopupGuard(QFileDialog& dialog) : QObject(&dialog), dialog_(dialog) {
    dialog.installEventFilter(this);
    // Accepted, cancelled or closed in any other way.
    connect(&dialog, &QDialog::finished, this, [this] {
      for (QWidget* popup : Popups()) popup->hide();
    });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    if (watched == &dialog_) {
      // The completers exist once the dialog has built its widgets; a filter
      // installed twice still runs once.
      for (QWidget* popup : Popups()) popup->installEventFilter(this);
    } else if (!dialog_.isVisible()) {
      // Hidden after the show has run its course: a hide from inside it
      // would be undone by the rest of the show.
      if (auto* popup = qobject_cast<QWidget*>(watched))
        QMetaObject::invokeMethod(popup, &QWidget::hide, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  QList<QWidget*> Popups() const {
    QList<QWidget*> popups;
    for (QCompleter* completer : dialog_.findChildren<QCompleter*>()) popups << completer->popup();
    return popups;
  }

  QFileDialog& dialog_;
};

}  // namespace

TOpenDialog::TOpenDialog(QWidget* parent, const QString& name) : dialog_(new QFileDialog(parent)) {
  dialog_->setObjectName(name);
  dialog_->setOption(QFileDialog::DontUseNativeDialog);
  dialog_->setFileMode(QFileDialog::ExistingFile);
  dialog_->setAcceptMode(QFileDialog::AcceptOpen);
  new PopupGuard(*dialog_);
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

void TOpenDialog::StartFromLastChoice() {
  QLineEdit* nameBox = NameBox(*dialog_);
  if (fileName_.isEmpty()) {
    if (nameBox) nameBox->clear();
    return;
  }
  const QFileInfo chosen(fileName_);
  dialog_->setDirectory(chosen.absolutePath());
  dialog_->selectFile(chosen.absoluteFilePath());
  if (!nameBox) return;
  nameBox->setText(chosen.fileName());
  nameBox->selectAll();
}

bool TOpenDialog::Execute() {
  if (!dialog_) return false;
  StartFromLastChoice();
  if (dialog_->exec() != QDialog::Accepted) return false;
  // exec() may have run code that deleted the dialog through its parent.
  if (!dialog_) return false;
  const QStringList chosen = dialog_->selectedFiles();
  if (chosen.isEmpty()) return false;
  fileName_ = QFileInfo(chosen.first()).absoluteFilePath();
  return true;
}

}  // namespace vcl
