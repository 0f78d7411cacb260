#include "app/main_window/main_form.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "app/about.h"
#include "app/fonts.h"
#include "app/main_window/nexutil.h"
#include "app/main_window/queued_input.h"
#include "vcl/error_box.h"
#include "vcl/gauge.h"
#include "vcl/guard.h"
#include "vcl/open_dialog.h"
#include "vcl/raw_text.h"
#include "vcl/session.h"

namespace mendwell {

TMainForm* MainForm = nullptr;

namespace {

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int left, int top) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->adjustSize();
  l->move(left, top);
  return l;
}

// A caption label whose right edge lines up at `right`.
QLabel* MakeRightLabel(QWidget* parent, const char* name, const QString& text, int right, int top) {
  QLabel* l = MakeLabel(parent, name, text, 0, top);
  l->move(right - l->width(), top);
  return l;
}

QLabel* MakeValueLabel(QWidget* parent, const char* name, int left, int top) {
  QLabel* l = MakeLabel(parent, name, "0", left, top);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, kNavy);
  l->setPalette(p);
  // Room for the widest figure, 65535, so a value is never cut.
  l->setMinimumWidth(l->fontMetrics().horizontalAdvance("65535") + 2);
  l->adjustSize();
  return l;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, int left, int top, int width,
                        int height) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setGeometry(left, top, width, height);
  // The focused button answers Enter as well as Space; none is the default.
  b->setAutoDefault(true);
  b->setDefault(false);
  return b;
}

// A drop-down list of names that may be wider than the box (a long table
// or alias name). The choice shown is cut in the middle, so its start and
// its end (a table's extension) stay in sight, and the box's tooltip is
// then the whole name; an item too wide for the box carries its whole name
// as its own tooltip, and the open list cuts its rows in the middle too.
// The items' texts stay whole: they are what the program reads back.
class NameCombo final : public QComboBox {
 public:
  explicit NameCombo(QWidget* parent) : QComboBox(parent) {
    view()->setTextElideMode(Qt::ElideMiddle);
    connect(model(), &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
      for (int row = first; row <= last; ++row) {
        const QString text = itemText(row);
        if (!Fits(text)) setItemData(row, text, Qt::ToolTipRole);
      }
    });
    connect(this, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { setToolTip(Fits(text) ? QString() : text); });
  }

 protected:
  void initStyleOption(QStyleOptionComboBox* option) const override {
    QComboBox::initStyleOption(option);
    option->currentText = fontMetrics().elidedText(option->currentText, Qt::ElideMiddle, TextWidth(*option));
  }

 private:
  // The room for the shown choice: the edit field less the pixel the style
  // leaves on each side of the text.
  int TextWidth(const QStyleOptionComboBox& option) const {
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).width() - 2;
  }
  bool Fits(const QString& text) const {
    QStyleOptionComboBox option;
    QComboBox::initStyleOption(&option);
    return fontMetrics().horizontalAdvance(text) <= TextWidth(option);
  }
};

// The read-only location field. Its text is always the whole path (the
// commands read it from there), but a path wider than the field is shown
// cut in the middle, so the path's start and the table's name both stay in
// sight, and the field's tooltip is then the whole path. With the keyboard
// focus the field shows its text as any edit does, to select and copy it.
class PathField final : public QLineEdit {
 public:
  explicit PathField(QWidget* parent) : QLineEdit(parent) {
    connect(this, &QLineEdit::textChanged, this,
            [this](const QString& text) { setToolTip(Fits(text) ? QString() : text); });
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (hasFocus() || Fits(text())) {
      QLineEdit::paintEvent(event);
      return;
    }
    QPainter painter(this);
    QStyleOptionFrame option;
    initStyleOption(&option);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    const QRect area = TextArea(option);
    style()->drawItemText(&painter, area, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(),
                          fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width()), QPalette::Text);
  }

 private:
  // Where QLineEdit puts its text: the style's contents rectangle less the
  // text margins and the edit's own two pixels on each side.
  QRect TextArea(const QStyleOptionFrame& option) const {
    return style()
        ->subElementRect(QStyle::SE_LineEditContents, &option, this)
        .marginsRemoved(textMargins())
        .adjusted(2, 0, -2, 0);
  }
  bool Fits(const QString& text) const {
    QStyleOptionFrame option;
    initStyleOption(&option);
    return fontMetrics().horizontalAdvance(text) <= TextArea(option).width();
  }
};

QComboBox* MakeCombo(QWidget* parent, const char* name, int left, int top) {
  auto* c = new NameCombo(parent);
  c->setObjectName(name);
  c->setEditable(false);
  c->setGeometry(left, top, 145, 21);
  return c;
}

QGroupBox* MakeGroup(QWidget* parent, const char* name, const QString& title, int top, int height) {
  auto* g = new QGroupBox(title, parent);
  g->setObjectName(name);
  g->setGeometry(6, top, 433, height);
  return g;
}

vcl::TGauge* MakeGauge(QWidget* parent, const char* name, int top) {
  auto* g = new vcl::TGauge(parent);
  g->setObjectName(name);
  g->setGeometry(60, top, 360, 16);
  return g;
}

}  // namespace

TMainForm::TMainForm() {
  MainForm = this;
  BuildControls();
  BuildDetailsControls();
  // The engine session starts once the components exist; a failure leaves
  // the constructor, and the program ends without a window.
  Session1->setActive(true);
  ConnectEvents();
  vcl::Guarded([this] { FormCreate(this); });
}

TMainForm::~TMainForm() {
  vcl::Guarded([this] { FormDestroy(this); });
  openDialog_.reset();
  if (MainForm == this) MainForm = nullptr;
  // The components, Session1 among them, are destroyed after this body, so
  // the library session always ends before the engine session.
}

void TMainForm::BuildControls() {
  setObjectName("MainForm");
  setWindowTitle("Orvessa Ravlin - Mendwell");
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(453, 404);
  setFont(SansFont());
  setAutoFillBackground(true);
  setWindowIcon(QIcon(":/mendwell/mendwell.xpm"));

  ExitBtn = MakeButton(this, "ExitBtn", "Exit", 4, 376, 75, 25);
  AboutBtn = MakeButton(this, "AboutBtn", "About", 83, 376, 75, 25);
  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setGeometry(4, 4, 445, 365);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel1->setLineWidth(1);

  GroupBox1 = MakeGroup(Panel1, "GroupBox1", " Select Table Directory and File: ", 3, 89);
  {
    // The two captions above the lists sit between the group's frame line
    // (at the top of its contents, or above) and the lists at 31, as high
    // as the text.
    const int top = std::max(15, GroupBox1->contentsRect().top() + 1);
    Label1 = MakeLabel(GroupBox1, "Label1", "Alias Name:", 6, top);
    Label2 = MakeLabel(GroupBox1, "Label2", "Table Name:", 159, top);
    for (QLabel* caption : {Label1, Label2}) caption->resize(caption->width(), caption->fontMetrics().height());
  }
  Label3 = MakeLabel(GroupBox1, "Label3", "Table Location:", 6, 63);
  AliasCombo = MakeCombo(GroupBox1, "AliasCombo", 6, 31);
  TableCombo = MakeCombo(GroupBox1, "TableCombo", 159, 31);
  TableLocEdit = new PathField(GroupBox1);
  TableLocEdit->setObjectName("TableLocEdit");
  TableLocEdit->setGeometry(84, 57, 337, 21);
  TableLocEdit->setReadOnly(true);
  {
    QPalette p = TableLocEdit->palette();
    p.setColor(QPalette::Base, GroupBox1->palette().color(QPalette::Window));
    TableLocEdit->setPalette(p);
  }
  ByDirectBtn = MakeButton(GroupBox1, "ByDirectBtn", "By Directory...", 316, 27, 105, 25);

  GroupBox2 = MakeGroup(Panel1, "GroupBox2", " Table Information and Action: ", 99, 109);
  Label4 = MakeRightLabel(GroupBox2, "Label4", "Fields:", 71, 20);
  Label5 = MakeRightLabel(GroupBox2, "Label5", "Record Size:", 71, 36);
  Label6 = MakeRightLabel(GroupBox2, "Label6", "Indexes:", 71, 52);
  Label7 = MakeRightLabel(GroupBox2, "Label7", "Validities:", 71, 68);
  Label8 = MakeRightLabel(GroupBox2, "Label8", "References:", 71, 84);
  FieldsLB = MakeValueLabel(GroupBox2, "FieldsLB", 76, 20);
  RecSizeLB = MakeValueLabel(GroupBox2, "RecSizeLB", 76, 36);
  IndexLB = MakeValueLabel(GroupBox2, "IndexLB", 76, 52);
  ValidLB = MakeValueLabel(GroupBox2, "ValidLB", 76, 68);
  RefLB = MakeValueLabel(GroupBox2, "RefLB", 76, 84);
  Label14 = MakeRightLabel(GroupBox2, "Label14", "Restructure Version:", 239, 20);
  Label15 = MakeRightLabel(GroupBox2, "Label15", "Aux Passwords:", 239, 36);
  Label16 = MakeRightLabel(GroupBox2, "Label16", "Code Page:", 239, 52);
  Label17 = MakeRightLabel(GroupBox2, "Label17", "Block Size:", 239, 68);
  Label18 = MakeRightLabel(GroupBox2, "Label18", "Table Level:", 239, 84);
  RestructLB = MakeValueLabel(GroupBox2, "RestructLB", 246, 20);
  AuxPassLB = MakeValueLabel(GroupBox2, "AuxPassLB", 246, 36);
  CodePageLB = MakeValueLabel(GroupBox2, "CodePageLB", 246, 52);
  BlockSizeLB = MakeValueLabel(GroupBox2, "BlockSizeLB", 246, 68);
  TabLvlLB = MakeValueLabel(GroupBox2, "TabLvlLB", 246, 84);
  VerifyBtn = MakeButton(GroupBox2, "VerifyBtn", "Verify", 344, 20, 75, 25);
  RebuildBtn = MakeButton(GroupBox2, "RebuildBtn", "Rebuild", 344, 60, 75, 25);
  VerifyBtn->setEnabled(false);
  RebuildBtn->setEnabled(false);

  GroupBox3 = MakeGroup(Panel1, "GroupBox3", " Status: ", 211, 149);
  Label24 = MakeRightLabel(GroupBox3, "Label24", "Header:", 54, 20);
  Label25 = MakeRightLabel(GroupBox3, "Label25", "Indexes:", 54, 44);
  Label26 = MakeRightLabel(GroupBox3, "Label26", "Data:", 54, 68);
  Label27 = MakeRightLabel(GroupBox3, "Label27", "Rebuild:", 54, 92);
  Label28 = MakeRightLabel(GroupBox3, "Label28", "Message:", 54, 116);
  MessageLB = MakeLabel(GroupBox3, "MessageLB", "", 60, 116);
  {
    QPalette p = MessageLB->palette();
    p.setColor(QPalette::WindowText, kNavy);
    MessageLB->setPalette(p);
    // The message grows to the right, up to the group's inner edge.
    MessageLB->setGeometry(60, 116, 433 - 60 - 6, MessageLB->fontMetrics().height() + 2);
  }
  // The first gauge keeps a gap below the group's frame line.
  PBHeader = MakeGauge(GroupBox3, "PBHeader", std::max(19, GroupBox3->contentsRect().top() + 3));
  PBIndexes = MakeGauge(GroupBox3, "PBIndexes", 44);
  PBData = MakeGauge(GroupBox3, "PBData", 68);
  PBRebuild = MakeGauge(GroupBox3, "PBRebuild", 92);
  CancelBtn = MakeButton(GroupBox3, "CancelBtn", "Cancel", 433 - 6 - 75, 130, 75, 17);
  CancelBtn->setToolTip("Give up the run (Escape): a rebuild then leaves the table as it was");
  CancelBtn->setVisible(false);

  openDialog_ = std::make_unique<vcl::TOpenDialog>(this, "OpenDialog1");
  OpenDialog1 = openDialog_.get();
  OpenDialog1->setFilter("DB Files|*.db");
  OpenDialog1->setDefaultExt("db");
  Session1 = new vcl::TSession("Session1", this);
  Session1->setObjectName("Session1");

  for (QLabel* l : findChildren<QLabel*>()) l->setFocusPolicy(Qt::NoFocus);
  Panel1->setFocusPolicy(Qt::NoFocus);
  QWidget* order[] = {ExitBtn,     AboutBtn,  AliasCombo, TableCombo, TableLocEdit,
                      ByDirectBtn, VerifyBtn, RebuildBtn, CancelBtn};
  for (QWidget* w : order) w->setFocusPolicy(Qt::StrongFocus);
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

void TMainForm::ConnectEvents() {
  vcl::Connect(ExitBtn, &QPushButton::clicked, this, [this] { ExitBtnClick(ExitBtn); });
  vcl::Connect(AboutBtn, &QPushButton::clicked, this, [this] { AboutBtnClick(AboutBtn); });
  vcl::Connect(ByDirectBtn, &QPushButton::clicked, this, [this] { ByDirectBtnClick(ByDirectBtn); });
  vcl::Connect(VerifyBtn, &QPushButton::clicked, this, [this] { VerifyBtnClick(VerifyBtn); });
  vcl::Connect(RebuildBtn, &QPushButton::clicked, this, [this] { RebuildBtnClick(RebuildBtn); });
  connect(CancelBtn, &QPushButton::clicked, this, [] {
    if (RunInput* run = RunInput::Active()) run->RequestCancel();
  });
  // Only a choice by the user runs the change handlers.
  vcl::Connect(AliasCombo, &QComboBox::activated, this, [this] { AliasComboChange(AliasCombo); });
  vcl::Connect(TableCombo, &QComboBox::activated, this, [this] { TableComboChange(TableCombo); });
}

void TMainForm::showEvent(QShowEvent* event) {
  if (!centred_) {
    centred_ = true;
    if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  }
  QWidget::showEvent(event);
  if (!focusWidget()) ExitBtn->setFocus(Qt::OtherFocusReason);
}

std::string TMainForm::TablePath() const { return vcl::RawText(*TableLocEdit).toStdString(); }

void TMainForm::ShowProgress(ProgressPhase phase, int percent) {
  vcl::TGauge* const gauges[] = {PBHeader, PBIndexes, PBData, PBRebuild};
  gauges[static_cast<int>(phase)]->setProgress(percent);
  // The wait is over once the work reports again.
  if (waitingSince_) {
    waitingSince_.reset();
    ShowMessage(QString());
  }
}

void TMainForm::ShowWaiting(int seconds, const std::string& holder) {
  // The report's count stops at 100; the wait may be set longer, so the
  // seconds are counted here from the first report of this wait.
  const auto now = std::chrono::steady_clock::now();
  if (!waitingSince_) waitingSince_ = now - std::chrono::seconds(seconds);
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - *waitingSince_).count();
  // "Waiting for process 1234 (tambril), which holds the table": the count
  // first, so a line too narrow for the whole cuts the holder, not the count.
  QString who = QString::fromStdString(holder);
  if (who.startsWith("Waiting for ")) who = who.mid(12);
  for (const char* tail : {", which holds the table", ", which hold the table"})
    if (who.endsWith(tail)) who.chop(static_cast<qsizetype>(std::strlen(tail)));
  ShowMessage("Waiting " + QString::number(waited) + " s for " + who + " (Escape gives up)");
}

bool TMainForm::Pump() {
  RunInput* run = RunInput::Active();
  return run && run->Pump();
}

void TMainForm::ResetStatus() {
  waitingSince_.reset();
  MessageLB->setText("");
  MessageLB->setToolTip(QString());  // the whole text of a message cut to fit
  PBHeader->setProgress(0);
  PBIndexes->setProgress(0);
  PBData->setProgress(0);
  PBRebuild->setProgress(0);
}

void TMainForm::ResetTableInfo() {
  for (QLabel* l : {FieldsLB, RecSizeLB, IndexLB, ValidLB, RefLB, RestructLB, AuxPassLB, CodePageLB, BlockSizeLB,
                    TabLvlLB})
    l->setText("0");
}

void TMainForm::ClearTableLocation() {
  vcl::SetRawText(*TableLocEdit, QByteArray());
  VerifyBtn->setEnabled(false);
  RebuildBtn->setEnabled(false);
}

void TMainForm::SetTableLocation(const std::string& path) {
  vcl::SetRawText(*TableLocEdit, QByteArray::fromStdString(path));
  // Without a library session the commands could not run: they stay off.
  VerifyBtn->setEnabled(Util != nullptr);
  RebuildBtn->setEnabled(Util != nullptr);
}

void TMainForm::FormCreate(QObject*) {
  Session1->setActive(true);
  MessageLB->setText("The table-utility library session is not open: restart Mendwell.");
  LoadAliasNames();
  Util = new TNexUtil();
  MessageLB->setText("");
}

void TMainForm::FormDestroy(QObject*) {
  TNexUtil* util = Util;
  Util = nullptr;
  delete util;
}

void TMainForm::ExitBtnClick(QObject*) { close(); }

void TMainForm::AboutBtnClick(QObject*) { AboutForm->exec(); }

}  // namespace mendwell
