/*
 * Builds the modal About dialog: a fixed-size window holding a raised frame with centred labels
 * and an Ok button that accepts the dialog. The constructor records itself in the global AboutForm
 * and the destructor clears it only while it still names that instance. showEvent centres the
 * dialog on its screen at the first showing only, then gives the button focus at every showing.
 */
#include "app/about.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "app/fonts.h"

namespace mendwell {

TAboutForm* AboutForm = nullptr;

namespace {

// Shared by the panel's geometry and the centring of every label and the button, so all of them
// stay centred within the same width.
constexpr int kPanelWidth = 349;

// The label is sized to its text before it is placed, so centring uses its real width: a label 149
// pixels wide lands at x = (349 - 149) / 2 = 100.
QLabel* CentredLabel(QWidget* panel, const char* name, const QString& text, int top, int pixelHeight) {
  auto* l = new QLabel(text, panel);
  l->setObjectName(name);
  l->setFont(SerifFont(pixelHeight, true));
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, kBlue);
  l->setPalette(p);
  l->setFocusPolicy(Qt::NoFocus);
  l->adjustSize();
  l->move((kPanelWidth - l->width()) / 2, top);
  return l;
}

}  // namespace

TAboutForm::TAboutForm() {
  AboutForm = this;
  setObjectName("AboutForm");
  setWindowTitle("About");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(374, 210);
  setFont(SansFont());
  setModal(true);

  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setGeometry(12, 12, kPanelWidth, 185);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel1->setLineWidth(1);
  Panel1->setFocusPolicy(Qt::NoFocus);

  Label1 = CentredLabel(Panel1, "Label1", "Orvessa Ravlin", 16, 21);
  Label4 = CentredLabel(Panel1, "Label4", "Mendwell", 40, 16);
  Label2 = CentredLabel(Panel1, "Label2", "Checks and repairs Tambril tables without losing a record.", 65, 11);
  Label3 = CentredLabel(Panel1, "Label3", "Nex engine, Tambril format and Ravlin table utilities.", 89, 11);
  Label5 = CentredLabel(Panel1, "Label5", "Built with Qt 6, xxHash and libsodium.", 113, 11);

  Button1 = new QPushButton("Ok", Panel1);
  Button1->setObjectName("Button1");
  // Centred the same way: (349 - 75) / 2 = 137.
  Button1->setGeometry((kPanelWidth - 75) / 2, 141, 75, 25);
  // Enter presses the button only while it has focus, which showEvent gives it.
  Button1->setAutoDefault(true);
  Button1->setDefault(false);
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
}

TAboutForm::~TAboutForm() {
  // A newer instance may already have replaced the global; it is left pointing there.
  if (AboutForm == this) AboutForm = nullptr;
}

void TAboutForm::showEvent(QShowEvent* event) {
  // Centred the first time; afterwards it opens where the user left it.
  if (!placed_) {
    placed_ = true;
    // Without a screen the dialog stays where it is. Subtracting its own centre puts its middle at
    // the middle of the available area.
    if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  }
  QDialog::showEvent(event);
  Button1->setFocus(Qt::OtherFocusReason);
}

}  // namespace mendwell
