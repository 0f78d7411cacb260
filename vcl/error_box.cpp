#include "vcl/error_box.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QTextLayout>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vcl {
namespace {

// The text of an error box, in lines no wider than the box. Like the box's
// own label it breaks lines between words; unlike it, a word wider than the
// box (a long file or folder name, a path without blanks) is broken inside
// rather than cut off at the box's right edge.
class WrappedText final : public QWidget {
 public:
  WrappedText(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    // QTextLayout starts a new line only at its own line separator.
    text_.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    return static_cast<int>(Lines(width).size()) * fontMetrics().lineSpacing();
  }
  QSize sizeHint() const override {
    const int width = std::min(NaturalWidth(), ReadableWidth());
    return {width, heightForWidth(width)};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const int lineHeight = fontMetrics().lineSpacing();
    int top = 0;
    for (const QString& line : Lines(width())) {
      style()->drawItemText(&painter, QRect(0, top, width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                            palette(), isEnabled(), line, foregroundRole());
      top += lineHeight;
    }
  }

 private:
  // The text broken into lines at most `width` pixels wide: between words
  // where it can, inside a word where it must.
  QStringList Lines(int width) const {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QTextLayout layout(text_, font());
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(std::max(width, 1));
      QString piece = text_.mid(line.textStart(), line.textLength());
      while (!piece.isEmpty() && (piece.back().isSpace() || piece.back() == QChar::LineSeparator)) piece.chop(1);
      lines << piece;
    }
    layout.endLayout();
    return lines;
  }

  // The widest line the text has of its own.
  int NaturalWidth() const {
    int widest = 0;
    for (const QString& line : text_.split(QChar::LineSeparator))
      widest = std::max(widest, fontMetrics().horizontalAdvance(line));
    return widest + 1;
  }

  // How wide the box lets a long text grow before it breaks it: half the
  // screen, and never more than 500 pixels, as the box does for its label.
  int ReadableWidth() const {
    const QScreen* shown = screen();
    const int screenWidth = shown ? shown->availableGeometry().width() : 1000;
    return std::min(screenWidth / 2, 500);
  }

  QString text_;
};

// Puts WrappedText where the box shows its label. The label stays, hidden,
// so the box's text() is still the whole text as given. Should the box be
// built differently (another Qt release), its own label is kept.
void ShowWrapped(QMessageBox& box, const QString& text) {
  auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  const int index = label && grid ? grid->indexOf(label) : -1;
  if (index < 0) return;
  int row = 0;
  int column = 0;
  int rowSpan = 0;
  int columnSpan = 0;
  grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
  auto* wrapped = new WrappedText(text, &box);
  wrapped->setObjectName(QStringLiteral("ErrorText"));
  grid->addWidget(wrapped, row, column, rowSpan, columnSpan);
  label->hide();
}

// Parentless and application-modal: a parent window could be destroyed
// while the box's own event loop runs, taking the box with it.
void RunCriticalBox(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
  // Engine messages carry file names, which may contain '<' or '&'.
  box.setTextFormat(Qt::PlainText);
  ShowWrapped(box, text);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

}  // namespace

void ShowErrorBox(const QString& text) {
  RunCriticalBox(QCoreApplication::applicationName(), text);
}

void FatalErrorBox(const QString& text) {
  RunCriticalBox(QString::fromLatin1(kFatalErrorTitle), text);
  // Ends the process at once: exit() would run static destructors (Qt's
  // own globals among them) while the caller's QApplication still lives.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace vcl
