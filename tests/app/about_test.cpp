// The About box: one modal dialog, shown by the About button as often as
// asked, focused on its "Ok" button, and closed by it or by the window's
// own close.
#include <QPointer>
#include <QTest>

#include "tests/app/app_test_support.h"

namespace mendwell::test {
namespace {

struct AboutAnswer {
  const char* name;
  std::function<void(TAboutForm&)> answer;
  QDialog::DialogCode result;
};

void PrintTo(const AboutAnswer& c, std::ostream* out) { *out << c.name; }

class WindowAbout : public WindowTest, public ::testing::WithParamInterface<AboutAnswer> {};

INSTANTIATE_TEST_SUITE_P(
    Answers, WindowAbout,
    ::testing::Values(AboutAnswer{"OkButton", [](TAboutForm& f) { f.Button1->click(); }, QDialog::Accepted},
                      AboutAnswer{"EnterOnFocusedOk",
                                  [](TAboutForm& f) { QTest::keyClick(f.Button1, Qt::Key_Return); },
                                  QDialog::Accepted},
                      AboutAnswer{"Closed", [](TAboutForm& f) { f.close(); }, QDialog::Rejected},
                      AboutAnswer{"Escape", [](TAboutForm& f) { QTest::keyClick(&f, Qt::Key_Escape); },
                                  QDialog::Rejected}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(WindowAbout, ShowsTheSameModalBoxEachTime) {
  Open();
  ShowActive();
  const WindowState before = Snapshot(form());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("showing " + std::to_string(round));
    QPointer<QWidget> shown;
    bool modal = false;
    QWidget* focused = nullptr;
    QString title;
    // The About box has no meta-object of its own, so it is taken as a QDialog
    // and told apart by its address.
    ModalAnswerer<QDialog> answerer([&](QDialog& box) {
      shown = &box;
      modal = box.isModal();
      focused = box.focusWidget();
      title = box.windowTitle();
      if (&box == AboutForm) {
        GetParam().answer(*AboutForm);
      } else {
        box.close();
      }
    });
    form().AboutBtn->click();
    ASSERT_TRUE(answerer.answered()) << "other modal widget: " << answerer.unexpected().toStdString();
    EXPECT_EQ(shown.data(), static_cast<QWidget*>(AboutForm));
    EXPECT_EQ(shown.data(), static_cast<QWidget*>(about_.get()));
    EXPECT_TRUE(modal);
    EXPECT_EQ(focused, AboutForm->Button1);
    EXPECT_EQ(title, QStringLiteral("About"));
    EXPECT_EQ(AboutForm->Button1->text(), QStringLiteral("Ok"));
    EXPECT_EQ(AboutForm->result(), GetParam().result);
    EXPECT_FALSE(AboutForm->isVisible());
  }
  EXPECT_TRUE(form().isVisible());
  EXPECT_EQ(Snapshot(form()), before);
}

}  // namespace
}  // namespace mendwell::test
