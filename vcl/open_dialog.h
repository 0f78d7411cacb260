// The "open a file" dialog of a window: one QFileDialog for the owner's
// whole life, so each use starts where the previous choice left off.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

namespace vcl {

// Always Qt's own (non-native) dialog, so it looks and behaves the same on
// every desktop and tests can answer it. Only an existing file can be
// chosen. The dialog never offers a read-only choice (Qt's has none).
class TOpenDialog {
 public:
  // `name` becomes the QFileDialog's objectName, to find it while it runs.
  explicit TOpenDialog(QWidget* parent = nullptr,
                       const QString& name = QStringLiteral("OpenDialog1"));
  ~TOpenDialog();
  TOpenDialog(const TOpenDialog&) = delete;
  TOpenDialog& operator=(const TOpenDialog&) = delete;

  // Filters as "Description|pattern[;pattern...]" pairs joined by '|', for
  // example "DB Files|*.db|All Files|*". A description without a pattern
  // matches every file.
  void setFilter(const QString& filter);
  QString filter() const { return filter_; }

  // Extension (without the dot) added to a typed name that has none.
  void setDefaultExt(const QString& extension);
  QString defaultExt() const;

  void setInitialDir(const QString& directory);
  void setTitle(const QString& title);

  // Runs the dialog modally. True when the user confirmed a file, which
  // FileName() then gives; false on cancel, leaving FileName() as it was.
  // Each run starts from FileName(): in its folder, with its name in the
  // file-name box, selected, so what the user types replaces it (an empty
  // box before the first choice). When the dialog closes, however it
  // closes, none of its popups stays on screen.
  bool Execute();

  // Full path of the last confirmed file; empty before the first.
  QString FileName() const { return fileName_; }

  // "Description|*.a;*.b|..." as Qt's name filters ("Description (*.a *.b)").
  static QStringList ToNameFilters(const QString& filter);

 private:
  void StartFromLastChoice();

  // Guarded: with a parent, Qt may delete the dialog before this object.
  QPointer<QFileDialog> dialog_;
  QString filter_;
  QString fileName_;
};

}  // namespace vcl
