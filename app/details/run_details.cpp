#include "app/details/run_details.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <algorithm>
#include <filesystem>
#include <functional>

#include "nex/table.h"

#include "app/details/details_window.h"
#include "app/main_window/main_form.h"
#include "ravlin/table_names.h"

namespace mendwell {
namespace {

// A link-styled label that answers a click, and Enter or Space when it has
// the keyboard focus (it is in the window's tab order): plain text, so it
// measures and reads like every other caption of the window.
class LinkLabel : public QLabel {
 public:
  LinkLabel(const QString& text, QWidget* parent, std::function<void()> onClick)
      : QLabel(text, parent), onClick_(std::move(onClick)) {
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, palette().color(QPalette::Link));
    setPalette(p);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onClick_();
  }
  void keyPressEvent(QKeyEvent* event) override {
    switch (event->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Space:
        onClick_();
        return;
      default:
        QLabel::keyPressEvent(event);
    }
  }
  void paintEvent(QPaintEvent* event) override {
    QLabel::paintEvent(event);
    if (!hasFocus()) return;
    // The focus shows as the buttons' does, a frame the style draws.
    QPainter painter(this);
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.backgroundColor = palette().color(QPalette::Window);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
  }

 private:
  std::function<void()> onClick_;
};

}  // namespace

void TMainForm::BuildDetailsControls() { Details = new RunDetails(*this); }

void TMainForm::ShowMessage(const QString& text) {
  const QString shown = MessageLB->fontMetrics().elidedText(text, Qt::ElideRight, MessageLB->width());
  MessageLB->setText(shown);
  MessageLB->setToolTip(shown == text ? QString() : text);
}

QString TMainForm::Message() const {
  return MessageLB->toolTip().isEmpty() ? MessageLB->text() : MessageLB->toolTip();
}

RunDetails::RunDetails(TMainForm& form) : QObject(&form), form_(form) {
  // Below the message line, at the status group's right edge: where the
  // layout has room, so no control of it moves or changes size.
  link_ = new LinkLabel("Details...", form.GroupBox3, [this] { Open(); });
  link_->setObjectName("DetailsLink");
  link_->setToolTip("What the last run found and did, the table's block map and its rebuild history");
  link_->setVisible(false);
  // Reached by Tab right after Rebuild (and Cancel, shown only while a run works).
  QWidget::setTabOrder(form.CancelBtn, link_);
  // Another table chosen: the last run is no longer the shown table's.
  connect(form.TableLocEdit, &QLineEdit::textChanged, this, [this] { Clear(); });
}

// The details window is a window of its own, not a child: it goes with this.
RunDetails::~RunDetails() { delete window_; }

QString Count(std::uint64_t n) { return QLocale(QLocale::English).toString(static_cast<qulonglong>(n)); }

QString Counted(std::uint64_t n, const char* one, const char* many) {
  return Count(n) + " " + (n == 1 ? one : many);
}

std::optional<std::uint64_t> RunDetails::HeaderRecords() const {
  if (!run_ || !run_->countsKnown || !run_->headerKnown) return std::nullopt;
  return run_->headerRecords;
}

std::uint64_t RunDetails::SetAside() const {
  return run_ && run_->countsKnown ? run_->keyViolations + run_->problems : 0;
}

std::uint64_t RunDetails::Lost() const {
  const std::optional<std::uint64_t> counted = HeaderRecords();
  // A header that counted fewer than were found lost none of them.
  return counted && *counted > run_->salvaged ? *counted - run_->salvaged : 0;
}

QString RunDetails::Verdict() const {
  if (failed_) return {};
  switch (kind_) {
    case Kind::kVerify:
      if (level_ == 0) return "No problems.";
      if (!problems_ || *problems_ == 0) return "Problems found.";
      return Counted(*problems_, "problem", "problems") + " found.";
    case Kind::kRebuild: {
      if (!run_ || !run_->countsKnown) return {};
      const std::uint64_t lost = Lost(), aside = SetAside();
      if (const std::optional<std::uint64_t> counted = HeaderRecords()) {
        // A header that counted fewer than were found is no measure of them.
        const std::uint64_t total = std::max(*counted, run_->salvaged);
        if (lost == 0 && aside == 0) return "All " + Counted(total, "record", "records") + " kept.";
        const QString of = " of " + Counted(total, "record", "records");
        if (lost == 0) return Count(aside) + of + " set aside.";
        return Count(lost) + of + " lost" + (aside ? ", " + Count(aside) + " set aside." : QString("."));
      }
      return Counted(run_->kept, "record", "records") + " kept" +
             (aside ? ", " + Count(aside) + " set aside." : QString("."));
    }
    case Kind::kRestore: return "Restored.";
    case Kind::kNone: break;
  }
  return {};
}

void RunDetails::ShowLink() {
  const QString verdict = Verdict();
  link_->setText(verdict.isEmpty() ? QString("Details...") : verdict + " Details...");
  link_->adjustSize();
  // At the status group's right edge, below the message line: where the
  // layout has room, so no control of it moves or changes size.
  QWidget* group = link_->parentWidget();
  link_->move(std::max(6, group->width() - 6 - link_->width()), 131);
  link_->setVisible(true);
  link_->raise();
}

void RunDetails::Clear() {
  kind_ = Kind::kNone;
  problems_.reset();
  table_.clear();
  level_ = -1;
  failed_ = false;
  reason_.clear();
  findings_.clear();
  run_.reset();
  link_->setVisible(false);
  if (window_) window_->hide();
}

void RunDetails::Ended(const std::string& table, Kind kind) {
  kind_ = kind;
  table_ = table;
  ShowLink();
  if (window_ && window_->isVisible()) window_->Refresh();
}

void RunDetails::Verified(const std::string& table, int level) {
  level_ = level;
  failed_ = false;
  reason_.clear();
  run_.reset();
  findings_ = ravlin::FindingsTableOf(table, ravlin::names::kVerifyTable);
  problems_.reset();
  try {
    // One row per problem, but for a last "summary" row that counts those
    // left out.
    const nex::Table t(findings_);
    std::uint64_t rows = 0, more = 0;
    const std::size_t kindField = 1, messageField = 5;
    t.scan([&](const std::uint8_t* r) {
      if (nex::FieldText(t.structure(), t.layout(), r, kindField) == "summary") {
        more += std::strtoull(nex::FieldText(t.structure(), t.layout(), r, messageField).c_str(), nullptr, 10);
      } else {
        ++rows;
      }
      return true;
    });
    problems_ = rows + more;
  } catch (const std::exception&) {
    // No findings to count: the verdict says only that there are problems.
  }
  Ended(table, Kind::kVerify);
}

void RunDetails::Rebuilt(const std::string& table) {
  problems_.reset();
  level_ = -1;
  failed_ = false;
  reason_.clear();
  findings_.clear();
  std::vector<ravlin::RepairRun> runs;
  std::optional<ravlin::RepairRun> newest;
  if (ravlin::ListRepairRuns(table, runs) == nex::kOk && !runs.empty() &&
      runs.front().kind == ravlin::RunKind::kRebuild) {
    newest = runs.front();
    std::error_code ec;
    const std::string errors = newest->folder + "/Rebuild.DB";
    if (std::filesystem::is_regular_file(errors, ec)) findings_ = errors;
  }
  run_ = newest;
  Ended(table, Kind::kRebuild);
}

void RunDetails::Failed(const std::string& table, Kind kind, const std::string& reason, int level, bool checked) {
  level_ = level;
  failed_ = true;
  reason_ = reason;
  // A rebuild fails after its verify has written its findings; a verify
  // that failed wrote none, and an older one's must not pass for them.
  findings_ = kind == Kind::kRebuild && checked ? ravlin::FindingsTableOf(table, ravlin::names::kVerifyTable) : std::string();
  run_.reset();
  problems_.reset();
  Ended(table, kind);
}

void RunDetails::Restored(const std::string& table, const ravlin::RestoreReport& report) {
  // The table is the backup put back; what the last run found belongs to
  // the table it replaced, so the findings go, and the history shows both.
  findings_.clear();
  level_ = -1;
  failed_ = false;
  reason_.clear();
  run_.reset();
  problems_.reset();
  restore_ = report;
  Ended(table, Kind::kRestore);
}

void RunDetails::Open() {
  if (kind_ == Kind::kNone) return;
  if (!window_) window_ = new DetailsWindow(form_, *this);
  window_->Refresh();
  window_->Present();
}

}  // namespace mendwell
