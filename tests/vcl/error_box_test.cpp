// The error box shows its whole text, however long: read off what the box
// draws, line by line, and where.
#include "vcl/error_box.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <ostream>
#include <string>
#include <vector>

#include "tests/vcl/drawn_text.h"
#include "tests/vcl/gui_test_support.h"

namespace vcl {
namespace {

using test::GuiTest;
using test::ModalAnswerer;
using test::TextRecorder;

// Drops every whitespace character so that text the box wrapped still compares equal to the
// original: "Disk full" and the drawn lines "Disk" + "full" both become "Diskfull".
QString WithoutBlanks(QString text) {
  text.remove(QRegularExpression(QStringLiteral("\\s")));
  return text;
}

struct TextCase {
  const char* name;
  QString text;
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class ErrorBoxText : public GuiTest, public ::testing::WithParamInterface<TextCase> {};

INSTANTIATE_TEST_SUITE_P(
    Texts, ErrorBoxText,
    ::testing::Values(
        TextCase{"Short", QStringLiteral("Disk full")},
        TextCase{"PathWithAFolderNameWiderThanTheScreen",
                 QStringLiteral("Not a Tambril table: /tmp/") + QString(220, QLatin1Char('a')) +
                     QStringLiteral("/damaged_no_header.db")},
        TextCase{"PathOfManyFolders",
                 QStringLiteral("cannot read directory \"/tmp/mendwell-test-Lo5qkX/") +
                     QStringLiteral("a_rather_long_folder_name/").repeated(8) + QStringLiteral("gone\": No such file")},
        TextCase{"SeveralLinesWithMarkup",
                 QStringLiteral("Table <orders> & co is damaged\nat /tmp/") + QString(120, QLatin1Char('b')) +
                     QStringLiteral("/orders.db\n\nRestore it from a backup.")}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(ErrorBoxText, EveryCharacterIsDrawnInsideTheBox) {
  const QString text = GetParam().text;
  TextRecorder recorder;
  QString shownText;
  QSize boxSize;
  ModalAnswerer<QMessageBox> answerer([&](QMessageBox& box) {
    shownText = box.text();
    boxSize = box.size();
    // Everything but the buttons' captions is recorded.
    for (QWidget* widget : box.findChildren<QWidget*>()) widget->setStyle(&recorder);
    // This loop must run after the recorder loop, because it puts the buttons back on the
    // application style and so keeps "OK" out of `drawn`; swapping the two loops would record the
    // caption.
    for (QAbstractButton* button : box.findChildren<QAbstractButton*>()) button->setStyle(QApplication::style());
    // grab() renders the whole box while it is still open, so the recorder has every drawn line
    // before OK closes it.
    box.grab();
    box.button(QMessageBox::Ok)->click();
  });
  // The answerer runs inside the box's own event loop, so by the time this returns, shownText and
  // boxSize have been filled in.
  ShowErrorBox(text);
  ASSERT_TRUE(answerer.answered()) << answerer.unexpected().toStdString();
  EXPECT_EQ(shownText, text);

  const QScreen* screen = QGuiApplication::primaryScreen();
  EXPECT_LE(boxSize.width(), screen->availableGeometry().width());
  QString drawn;
  const QFontMetrics metrics(QApplication::font());
  for (const TextRecorder::Drawn& line : recorder.drawn) {
    SCOPED_TRACE(line.text.toStdString());
    drawn += line.text;
    // Each recorded line must fit its own rectangle at the application font's width, so the
    // 220-letter folder name passes only if it was broken over several lines.
    EXPECT_LE(metrics.horizontalAdvance(line.text), line.rect.width());
    EXPECT_GE(line.rect.left(), 0);
    // Qt's right() is width - 1, so a box 400 pixels wide allows right() up to 399; the same holds
    // for bottom().
    EXPECT_LE(line.rect.right(), boxSize.width() - 1);
    EXPECT_LE(line.rect.bottom(), boxSize.height() - 1);
  }
  // Together with the per-line checks this means nothing was clipped or lost, and that "<orders>
  // &" reached the screen as literal characters rather than being read as markup.
  EXPECT_EQ(WithoutBlanks(drawn), WithoutBlanks(text));
}

}  // namespace
}  // namespace vcl
