// The two sessions the window holds: the engine session (started first; the
// window cannot exist without it) and the library session (opened after it;
// the window opens without it, its commands then unavailable).
#include "nex/errors.h"
#include "tests/app/app_test_support.h"
#include "vcl/engine_error.h"

namespace mendwell::test {
namespace {

using WindowSessions = WindowTest;

TEST_F(WindowSessions, EngineSessionFirstThenLibrarySessionBothEndedWithTheWindow) {
  Open();
  ASSERT_TRUE(nex::SessionActive());
  ASSERT_NE(form().Util, nullptr);
  // The library opens a session only while the engine session is active,
  // so a working handle proves the order.
  const RvSession handle = form().Util->Session;
  EXPECT_NE(handle, 0);
  std::array<std::uint8_t, kCurPropsBytes> props{};
  EXPECT_EQ(RvFillCURProps(handle, TablePath("customers.db").c_str(), props.data()), 0);
  EXPECT_TRUE(form().MessageLB->text().isEmpty());

  CloseWindows();
  EXPECT_FALSE(nex::SessionActive());
  EXPECT_EQ(RvExit(handle), nex::kInvalidLibrarySession) << "the library session outlived the window";
}

TEST_F(WindowSessions, WindowWithoutConfigurationFileOffersNoAlias) {
  setenv("NEX_CONFIG", (root_.path() / "absent.ini").c_str(), 1);
  Open(false);
  EXPECT_TRUE(nex::SessionActive());
  EXPECT_NE(form().Util, nullptr);
  EXPECT_EQ(form().AliasCombo->count(), 0);
}

struct EngineRefusalCase {
  const char* name;
  const char* config;        // configuration text
  bool sessionAlreadyActive;  // another user of the engine holds the session
  nex::Result code;
};

void PrintTo(const EngineRefusalCase& c, std::ostream* out) { *out << c.name; }

class WindowEngineRefusal : public WindowTest, public ::testing::WithParamInterface<EngineRefusalCase> {};

INSTANTIATE_TEST_SUITE_P(
    Causes, WindowEngineRefusal,
    ::testing::Values(EngineRefusalCase{"MalformedConfiguration", "[DEMO]\nTYPE=STANDARD\nthis line means nothing\n",
                                        false, nex::kConfigError},
                      EngineRefusalCase{"AliasWithoutPath", "[DEMO]\nTYPE=STANDARD\n", false, nex::kConfigError},
                      EngineRefusalCase{"SessionAlreadyActive", "", true, nex::kSessionActive}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(WindowEngineRefusal, ConstructorThrowsAndNoWindowOpens) {
  const EngineRefusalCase& c = GetParam();
  UseConfig(c.config);
  if (c.sessionAlreadyActive) {
    ASSERT_EQ(nex::SessionStart(), 0);
  }

  std::optional<nex::Result> thrown;
  ExpectNoModal([&] {
    try {
      TMainForm window;
      ADD_FAILURE() << "the window was built";
    } catch (const vcl::EDBEngineError& e) {
      thrown = e.code();
    }
  });
  MainForm = nullptr;  // it named the window that was never finished
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(*thrown, c.code);
  // A session held by someone else stays theirs.
  EXPECT_EQ(nex::SessionActive(), c.sessionAlreadyActive);
  if (c.sessionAlreadyActive) nex::SessionEnd();
  for (QWidget* w : QApplication::topLevelWidgets()) {
    EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
  }
}

// Opens library sessions until the library refuses one; the engine session
// they need is ended again, so the window can start its own. Ends them all
// on destruction.
class ExhaustedLibrary {
 public:
  ExhaustedLibrary() {
    if (nex::SessionStart() != 0) throw std::runtime_error("cannot start the engine session");
    for (int i = 0; i < 10000; ++i) {
      RvSession h = 0;
      refusal_ = RvInit(&h);
      if (refusal_ != 0) break;
      handles_.push_back(h);
    }
    nex::SessionEnd();
  }
  ~ExhaustedLibrary() {
    for (RvSession h : handles_) RvExit(h);
  }
  ExhaustedLibrary(const ExhaustedLibrary&) = delete;
  ExhaustedLibrary& operator=(const ExhaustedLibrary&) = delete;

  RvResult refusal() const { return refusal_; }

 private:
  std::vector<RvSession> handles_;
  RvResult refusal_ = 0;
};

TEST_F(WindowSessions, LibraryRefusalIsShownAndTheWindowOpensWithoutCommands) {
  ExhaustedLibrary exhausted;
  ASSERT_EQ(exhausted.refusal(), nex::kTooManyLibrarySessions);

  const std::optional<ShownBox> box = AnswerMessageBox([&] { Build(); });
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->title, QCoreApplication::applicationName());
  EXPECT_EQ(box->icon, QMessageBox::Critical);
  EXPECT_TRUE(box->text.startsWith(QString::fromUtf8(nex::ErrorText(nex::kTooManyLibrarySessions))))
      << box->text.toStdString();

  EXPECT_EQ(form().Util, nullptr);
  EXPECT_TRUE(nex::SessionActive());
  // The alias list was read before the library was asked.
  EXPECT_EQ(form().AliasCombo->count(), 4);
  // The message line tells the user the commands cannot run.
  EXPECT_FALSE(form().MessageLB->text().isEmpty());

  ShowActive();
  EXPECT_TRUE(form().isVisible());

  ExpectNoModal([&] {
    PickAlias(kDemoAlias);
    PickTable("customers.db");
  });
  EXPECT_EQ(form().TableLocEdit->text(), Native(TablePath("customers.db")));
  EXPECT_FALSE(form().VerifyBtn->isEnabled());
  EXPECT_FALSE(form().RebuildBtn->isEnabled());
  EXPECT_EQ(Snapshot(form()).figures, Zeros());

  PickFile(Dir("long") + "/parts.db");
  EXPECT_EQ(form().TableLocEdit->text(), Native(Dir("long") + "/parts.db"));
  EXPECT_FALSE(form().VerifyBtn->isEnabled());
  EXPECT_FALSE(form().RebuildBtn->isEnabled());

  CloseWindows();
  EXPECT_FALSE(nex::SessionActive());
}

}  // namespace
}  // namespace mendwell::test
