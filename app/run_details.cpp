#include "app/run_details.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <functional>
#include <filesystem>

#include "app/details_window.h"
#include "app/main_form.h"

namespace mendwell {
namespace {

// A link-styled label that answers a click: plain text, so it measures and
// reads like every other caption of the window.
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
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onClick_();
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
  link_->setFocusPolicy(Qt::NoFocus);
  link_->adjustSize();
  link_->move(form.GroupBox3->width() - 6 - link_->width(), 131);
  link_->setToolTip("What the last run found and did, the table's block map and its rebuild history");
  link_->setVisible(false);
  // Another table chosen: the last run is no longer the shown table's.
  connect(form.TableLocEdit, &QLineEdit::textChanged, this, [this] { Clear(); });
}

RunDetails::~RunDetails() = default;

void RunDetails::Clear() {
  kind_ = Kind::kNone;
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
  run_.reset();
  link_->setVisible(true);
  link_->raise();
  if (window_ && window_->isVisible()) window_->Refresh();
}

void RunDetails::Verified(const std::string& table, int level) {
  level_ = level;
  failed_ = false;
  reason_.clear();
  findings_ = ravlin::FindingsTableOf(table, "VERIFY.DB");
  Ended(table, Kind::kVerify);
}

void RunDetails::Rebuilt(const std::string& table) {
  level_ = -1;
  failed_ = false;
  reason_.clear();
  findings_.clear();
  std::vector<ravlin::RepairRun> runs;
  std::optional<ravlin::RepairRun> newest;
  if (ravlin::ListRepairRuns(table, runs) == nex::kOk && !runs.empty() && runs.front().kind == "rebuild") {
    newest = runs.front();
    std::error_code ec;
    const std::string errors = newest->folder + "/Rebuild.DB";
    if (std::filesystem::is_regular_file(errors, ec)) findings_ = errors;
  }
  Ended(table, Kind::kRebuild);
  run_ = newest;
  if (window_ && window_->isVisible()) window_->Refresh();
}

void RunDetails::Failed(const std::string& table, Kind kind, const std::string& reason, int level) {
  level_ = level;
  failed_ = true;
  reason_ = reason;
  // A rebuild fails after its verify has written its findings; a verify
  // that failed wrote none, and an older one's must not pass for them.
  findings_ = kind == Kind::kRebuild ? ravlin::FindingsTableOf(table, "VERIFY.DB") : std::string();
  Ended(table, kind);
}

void RunDetails::Restored(const std::string& table, const ravlin::RestoreReport&) {
  // The table is the backup put back; what the last run found belongs to
  // the table it replaced, so the findings go, and the history shows both.
  findings_.clear();
  table_ = table;
  level_ = -1;
  failed_ = false;
  reason_.clear();
  run_.reset();
}

void RunDetails::Open() {
  if (kind_ == Kind::kNone) return;
  if (!window_) window_ = new DetailsWindow(form_, *this);
  window_->Refresh();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace mendwell
