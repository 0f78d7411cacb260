#include "app/details/details_window.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalBlocker>
#include <QScreen>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "app/details/block_map_view.h"
#include "app/details/run_details.h"
#include "app/main_window/command_support.h"
#include "app/main_window/main_form.h"
#include "cli/import_export.h"
#include "nex/table.h"
#include "ravlin/block_map.h"
#include "ravlin/rebuild_api.h"
#include "ravlin/table_names.h"
#include "tambril/error.h"
#include "vcl/guard.h"

namespace mendwell {
namespace {

QString Text(const std::string& s) { return QString::fromStdString(s); }

// A cell that sorts as a number when its text is one.
QTableWidgetItem* Cell(const QString& text, const QString& tip = {}) {
  auto* item = new QTableWidgetItem;
  bool number = false;
  const qlonglong n = text.toLongLong(&number);
  if (number) item->setData(Qt::DisplayRole, n);
  else item->setText(text);
  item->setToolTip(tip.isEmpty() ? text : tip);
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  return item;
}

// A table of rows to read: Tab moves on to the next control (the arrow keys
// move within), and its last column takes the width left and wraps.
// A label of several lines the user may select and copy from.
QLabel* MakeNote(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

QTableWidget* MakeTable(QWidget* parent, const char* name) {
  auto* t = new QTableWidget(parent);
  t->setObjectName(name);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->setTabKeyNavigation(false);
  t->setWordWrap(true);
  t->verticalHeader()->setVisible(false);
  t->horizontalHeader()->setStretchLastSection(true);
  t->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  QObject::connect(t->horizontalHeader(), &QHeaderView::sectionResized, t, [t] { t->resizeRowsToContents(); });
  return t;
}

// Sizes every column but the last to its contents (up to a third of the
// view), so the last, the message, gets what is left and wraps in it.
void FitColumns(QTableWidget& t) {
  // One pass over the rows at the end, not one per column fitted.
  const QSignalBlocker quiet(t.horizontalHeader());
  const int columns = t.columnCount();
  const int widest = std::max(80, t.viewport()->width() / 3);
  for (int c = 0; c + 1 < columns; ++c) {
    t.resizeColumnToContents(c);
    if (t.columnWidth(c) > widest) t.setColumnWidth(c, widest);
  }
  t.resizeRowsToContents();
}

// Fills `t` with the rows of the table at `path`, at most `limit` of them;
// returns how many the table holds. Throws what reading it throws.
std::uint64_t FillTable(QTableWidget& t, const std::string& path, std::uint64_t limit = UINT64_MAX) {
  t.setSortingEnabled(false);
  t.clear();
  t.setRowCount(0);
  t.setColumnCount(0);
  if (path.empty()) return 0;
  const nex::Table table(path);
  const tambril::TableStructure& s = table.structure();
  QStringList headers;
  for (const tambril::Field& f : s.fields) headers << Text(f.name);
  t.setColumnCount(static_cast<int>(headers.size()));
  t.setHorizontalHeaderLabels(headers);
  const std::uint64_t rows = std::min(table.recordCount(), limit);
  t.setRowCount(static_cast<int>(rows));
  int row = 0;
  table.scan([&](const std::uint8_t* r) {
    if (static_cast<std::uint64_t>(row) >= rows) return false;
    for (std::size_t f = 0; f < s.fields.size(); ++f)
      t.setItem(row, static_cast<int>(f), Cell(Text(nex::FieldText(s, table.layout(), r, f))));
    ++row;
    return true;
  });
  t.setRowCount(row);
  t.setSortingEnabled(true);
  FitColumns(t);
  return table.recordCount();
}

int ColumnOf(const QTableWidget& t, const QString& header) {
  for (int c = 0; c < t.columnCount(); ++c)
    if (t.horizontalHeaderItem(c) && t.horizontalHeaderItem(c)->text() == header) return c;
  return -1;
}

// A run folder's name is its UTC start ("20261213T065812Z", "-2" on a
// collision): shown as local time and age, "today 20:16, 3 min ago".
QString WhenText(const std::string& name, const QDateTime& now) {
  const QDateTime utc = QDateTime::fromString(Text(name.substr(0, 16)), "yyyyMMdd'T'HHmmss'Z'");
  if (!utc.isValid()) return Text(name);
  QDateTime at = utc;
  at.setTimeSpec(Qt::UTC);
  at = at.toLocalTime();
  const qint64 days = at.date().daysTo(now.date());
  const QString day = days == 0 ? QString("today") : days == 1 ? QString("yesterday") : at.date().toString("yyyy-MM-dd");
  const qint64 seconds = std::max<qint64>(0, at.secsTo(now));
  QString age;
  if (seconds < 60) age = "just now";
  else if (seconds < 3600) age = QString::number(seconds / 60) + " min ago";
  else if (seconds < 2 * 86400) age = QString::number(seconds / 3600) + " h ago";
  else age = QString::number(seconds / 86400) + " days ago";
  return day + " " + at.toString("HH:mm") + ", " + age;
}

QString Bytes(std::uint64_t n) { return Counted(n, "byte", "bytes"); }

}  // namespace

DetailsWindow::DetailsWindow(TMainForm& form, RunDetails& details)
    : QWidget(nullptr, Qt::Window), form_(form), details_(details) {
  setObjectName("DetailsWindow");
  setWindowTitle("Details - Mendwell");
  // Closing the main window ends the program, this one open or not.
  setAttribute(Qt::WA_QuitOnClose, false);
  auto* layout = new QVBoxLayout(this);
  // The window may be made smaller than its contents would like (a small
  // screen, a large scale factor): they are squeezed, never the screen.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  Tabs = new QTabWidget(this);
  Tabs->setObjectName("DetailsTabs");
  layout->addWidget(Tabs);

  auto* findingsPage = new QWidget;
  auto* fl = new QVBoxLayout(findingsPage);
  Summary = MakeNote(findingsPage, "Summary");
  fl->addWidget(Summary);
  auto* folderRow = new QHBoxLayout;
  FolderLabel = MakeNote(findingsPage, "FolderLabel");
  OpenFolderBtn = new QPushButton("Open Folder", findingsPage);
  OpenFolderBtn->setObjectName("OpenFolderBtn");
  folderRow->addWidget(FolderLabel, 1);
  folderRow->addWidget(OpenFolderBtn);
  fl->addLayout(folderRow);
  RebuildWithBtn = new QPushButton("Rebuild with the Structure of Another Table...", findingsPage);
  RebuildWithBtn->setObjectName("RebuildWithBtn");
  fl->addWidget(RebuildWithBtn, 0, Qt::AlignLeft);
  Findings = MakeTable(findingsPage, "Findings");
  fl->addWidget(Findings, 1);
  Tabs->addTab(findingsPage, "Findings");

  auto* mapPage = new QWidget;
  auto* ml = new QVBoxLayout(mapPage);
  MapMessage = new QLabel(mapPage);
  MapMessage->setObjectName("MapMessage");
  MapMessage->setWordWrap(true);
  ml->addWidget(MapMessage);
  auto* scroll = new QScrollArea(mapPage);
  scroll->setObjectName("MapScroll");
  Map = new BlockMapView;
  scroll->setWidget(Map);
  // The grid takes the area's width and reflows; only its height scrolls.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ml->addWidget(scroll, 1);
  PointerLabel = new QLabel(mapPage);
  PointerLabel->setObjectName("PointerLabel");
  PointerLabel->setWordWrap(true);
  Map->SetPointerLabel(PointerLabel);
  ml->addWidget(PointerLabel);
  Legend = new BlockMapLegend(mapPage);
  ml->addWidget(Legend);
  Tabs->addTab(mapPage, "Block Map");

  auto* asidePage = new QWidget;
  auto* al = new QVBoxLayout(asidePage);
  SetAsideMessage = MakeNote(asidePage, "SetAsideMessage");
  al->addWidget(SetAsideMessage);
  const char* const captions[] = {"Key violations (KEYVIOL.DB): a key already held by a kept record",
                                  "Problems (PROBLEM.DB): records that could not go back in, with the reason"};
  for (int which = 0; which < 2; ++which) {
    auto* caption = new QLabel(captions[which], asidePage);
    caption->setWordWrap(true);
    al->addWidget(caption);
    QTableWidget* t = MakeTable(asidePage, which == 0 ? "KeyViolations" : "Problems");
    al->addWidget(t, 1);
    auto* exportBtn = new QPushButton(which == 0 ? "Export Key Violations as CSV..." : "Export Problems as CSV...",
                                      asidePage);
    exportBtn->setObjectName(which == 0 ? "ExportKeyViolationsBtn" : "ExportProblemsBtn");
    al->addWidget(exportBtn, 0, Qt::AlignLeft);
    connect(exportBtn, &QPushButton::clicked, this, [this, which] { ChooseExport(which); });
    (which == 0 ? KeyViolations : Problems) = t;
    (which == 0 ? ExportKeyViolationsBtn : ExportProblemsBtn) = exportBtn;
  }
  Tabs->addTab(asidePage, "Set Aside");

  auto* historyPage = new QWidget;
  auto* hl = new QVBoxLayout(historyPage);
  History = MakeTable(historyPage, "History");
  hl->addWidget(History, 1);
  RestoreBtn = new QPushButton("Restore...", historyPage);
  RestoreBtn->setObjectName("RestoreBtn");
  RestoreBtn->setEnabled(false);
  hl->addWidget(RestoreBtn, 0, Qt::AlignLeft);
  Tabs->addTab(historyPage, "History");

  connect(Tabs, &QTabWidget::currentChanged, this, [this](int tab) {
    if (tab == kMapTab && mapStale_) FillMap();
    if (tab == kSetAsideTab && asideStale_) FillSetAside();
  });
  connect(OpenFolderBtn, &QPushButton::clicked, this, [this] { OpenFolder(); });
  connect(RebuildWithBtn, &QPushButton::clicked, this, [this] { ChooseStructure(); });
  connect(RestoreBtn, &QPushButton::clicked, this, [this] { RestoreRow(History->currentRow()); });
  connect(History, &QTableWidget::itemSelectionChanged, this, [this] {
    const int row = History->currentRow();
    RestoreBtn->setEnabled(row >= 0 && row < static_cast<int>(runs_.size()) &&
                           !runs_[static_cast<std::size_t>(History->item(row, 0)->data(Qt::UserRole).toInt())]
                                .backup.empty());
  });
}

void DetailsWindow::Present() {
  if (!placed_) {
    placed_ = true;
    const QRect main = form_.frameGeometry();
    QScreen* screen = form_.screen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // Room for the window's frame, which the system adds around the size:
    // before the window is first shown it is not known, so a title bar and
    // borders are reserved.
    const QSize frame = (frameGeometry().size() - size()).expandedTo(QSize(16, 40));
    const QSize room = area.size() - frame;
    resize(std::min(640, room.width()), std::min(480, room.height()));
    // Narrower, down to 400 pixels, where that puts it beside the main window.
    const int beside = std::max(area.right() - main.right(), main.left() - area.left()) - frame.width();
    if (beside < width() && beside >= 400) resize(beside, height());
    const QSize outer = size() + frame;
    // Beside the main window where the screen has room: right, else left,
    // else at the screen's edge on the side with more room, where it covers
    // least of it; always on the screen.
    int x = main.right() + 1;
    if (x + outer.width() > area.right() + 1) x = main.left() - outer.width();
    if (x < area.left())
      x = area.right() - main.right() >= main.left() - area.left() ? area.right() + 1 - outer.width() : area.left();
    const int y = std::clamp(main.top(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height()));
    move(std::max(area.left(), x), y);
  }
  show();
  raise();
  activateWindow();
}

void DetailsWindow::Refresh() {
  FillFindings();
  // Mapping reads the whole table once more: only when the map is looked at.
  mapStale_ = true;
  if (Tabs->currentIndex() == kMapTab) FillMap();
  // The set-aside tables may be large: read when their tab is looked at.
  asideStale_ = true;
  if (Tabs->currentIndex() == kSetAsideTab) FillSetAside();
  FillHistory();
}

void DetailsWindow::FillFindings() {
  const std::string& table = details_.table();
  QStringList lines;
  const RunDetails::Kind kind = details_.kind();
  const char* what = kind == RunDetails::Kind::kRebuild   ? "Rebuild of "
                     : kind == RunDetails::Kind::kRestore ? "Restore of "
                                                          : "Verify of ";
  lines << what + Text(table);
  if (details_.failed()) lines << Text(details_.reason());
  else lines << form_.Message();
  if (details_.level() == 3)
    lines << "The table's header is lost: rebuild it with the structure of another table with the button below, "
             "or from a terminal: tambril rebuild TABLE --structure OTHER.db";
  std::string folder;
  if (kind == RunDetails::Kind::kRebuild && details_.run() && !details_.failed()) {
    const ravlin::RepairRun& run = *details_.run();
    folder = run.folder;
    if (run.countsKnown) {
      const QString moved = QString("%1 moved to the key-violation table (KEYVIOL.DB) and %2 to the problem table "
                                    "(PROBLEM.DB)")
                                .arg(Count(run.keyViolations))
                                .arg(Count(run.problems));
      const std::uint64_t lost = details_.Lost();
      if (const std::optional<std::uint64_t> counted = details_.HeaderRecords()) {
        lines << "The header counted " + Counted(*counted, "record", "records") + ": " + Count(run.kept) +
                     " kept in the table, " + moved +
                     (lost ? ", " + Count(lost) + " lost: found in no block that could be read." : QString("."));
      } else {
        lines << "The header gave no record count, so how many records the table held is not known. " +
                     Counted(run.salvaged, "record was", "records were") + " found: " + Count(run.kept) +
                     " kept in the table, " + moved + ".";
      }
      if (run.unreadableBlocks == 0) {
        lines << "Every block could be read.";
      } else {
        QString blocks = Counted(run.unreadableBlocks, "block", "blocks") + " could not be read as sound.";
        if (details_.HeaderRecords() && lost == 0) blocks += " No record the header counted was lost all the same.";
        lines << blocks;
      }
    }
    if (!run.backup.empty()) lines << "The table as it was is kept as " + Text(run.backup) + ".";
  } else if (kind == RunDetails::Kind::kRestore) {
    const ravlin::RestoreReport& r = details_.restore();
    folder = r.run;
    lines << "The table is the backup kept in " + Text(r.restoredFrom) + " again.";
    if (!r.backup.empty()) lines << "The table it replaced is kept as " + Text(r.backup) + ".";
  } else if (!details_.findings().empty()) {
    folder = QFileInfo(Text(details_.findings())).absolutePath().toStdString();
  }
  Summary->setText(lines.join("\n"));
  FolderLabel->setText(folder.empty() ? QString() : "Folder: " + Text(folder));
  FolderLabel->setToolTip(Text(folder));
  OpenFolderBtn->setEnabled(!folder.empty());
  RebuildWithBtn->setVisible(details_.level() == 3);

  try {
    FillTable(*Findings, details_.findings());
  } catch (const std::exception& e) {
    Summary->setText(Summary->text() + "\nThe findings cannot be read: " + QString::fromUtf8(e.what()));
  }
}

void DetailsWindow::FillMap() {
  mapStale_ = false;
  // The hourglass only: the input that comes meanwhile (the release of the
  // click that chose this tab among it) is delivered as it is.
  BusyCursor busy;
  ravlin::BlockMap map;
  std::string error;
  const nex::Result r = ravlin::MapTableBlocks(details_.table(), map, &error);
  if (r != nex::kOk) {
    MapMessage->setText("The table's blocks cannot be mapped. " + PlainReason(r));
    Map->SetMap({});
    Legend->Show(*Map);
    return;
  }
  MapMessage->setText("The blocks of " + Text(details_.table()) + " as the table is now" +
                      (map.headerFound ? QString() : QString(" (no header could be read: each block as its own frame says)")) +
                      ".");
  // What the findings say of a block, so the map names it in their words.
  std::map<std::uint64_t, QString> said;
  const int message = ColumnOf(*Findings, "Message");
  const int block = ColumnOf(*Findings, "Block"), first = ColumnOf(*Findings, "First Block"),
            last = ColumnOf(*Findings, "Last Block");
  for (int row = 0; message >= 0 && row < Findings->rowCount(); ++row) {
    const auto number = [&](int column) -> std::optional<std::uint64_t> {
      bool ok = false;
      const qulonglong n = column >= 0 && Findings->item(row, column) ? Findings->item(row, column)->text().toULongLong(&ok) : 0;
      return ok ? std::optional<std::uint64_t>(n) : std::nullopt;
    };
    const std::optional<std::uint64_t> from = number(block >= 0 ? block : first);
    if (!from) continue;
    const std::uint64_t to = std::max(*from, number(last).value_or(*from));
    const QString text = Findings->item(row, message)->text();
    // A range bigger than the map is named at its blocks shown, no further.
    // Only single blocks are named by a cell: a range is named at its first
    // blocks that a cell can show alone, no further.
    for (std::uint64_t n = *from; n <= to && n < map.blocks && n < *from + BlockMapView::kMaxCells; ++n)
      said.emplace(n, text);
  }
  Map->SetFindings(std::move(said));
  Map->SetMap(std::move(map));
  Legend->Show(*Map);
}

std::string DetailsWindow::SetAsideTable(int which) const {
  const std::optional<ravlin::RepairRun>& run = details_.run();
  if (!run || details_.kind() != RunDetails::Kind::kRebuild) return {};
  return which == 0 ? run->keyViolationTable : run->problemTable;
}

void DetailsWindow::FillSetAside() {
  asideStale_ = false;
  QStringList notes;
  std::uint64_t total = 0;
  for (int which = 0; which < 2; ++which) {
    QTableWidget& t = which == 0 ? *KeyViolations : *Problems;
    const std::string path = SetAsideTable(which);
    try {
      // A problem table may hold most of a table: the first rows are shown,
      // the export gives them all.
      const std::uint64_t rows = FillTable(t, path, kSetAsideShown);
      total += rows;
      if (rows > kSetAsideShown)
        notes << QString("The first %1 of the %2 rows of %3 are shown; export them for all.")
                     .arg(Count(kSetAsideShown))
                     .arg(Count(rows))
                     .arg(which == 0 ? ravlin::names::kKeyViolations : ravlin::names::kProblems);
    } catch (const std::exception& e) {
      FillTable(t, {});
      notes << Text(path) + " cannot be read: " + QString::fromUtf8(e.what());
    }
    (which == 0 ? ExportKeyViolationsBtn : ExportProblemsBtn)->setEnabled(t.rowCount() > 0);
  }
  if (details_.kind() != RunDetails::Kind::kRebuild || !details_.run())
    notes.prepend("A rebuild sets aside the records it cannot keep in the table; the last run was not one that did.");
  else
    notes.prepend(QString("%1 set aside by the rebuild in %2.")
                      .arg(Counted(total, "record", "records"))
                      .arg(Text(details_.run()->folder)));
  SetAsideMessage->setText(notes.join("\n"));
}

void DetailsWindow::ChooseExport(int which) {
  const QString file = QFileDialog::getSaveFileName(this, which == 0 ? "Export Key Violations" : "Export Problems",
                                                    which == 0 ? "KEYVIOL.csv" : "PROBLEM.csv", "CSV Files (*.csv)");
  if (!file.isEmpty()) ExportSetAside(which, QFile::encodeName(file).toStdString());
}

void DetailsWindow::ExportSetAside(int which, const std::string& csvPath) {
  const std::string table = SetAsideTable(which);
  if (table.empty()) return;
  BusyCursor busy;
  try {
    const std::uint64_t rows = tambril::cli::ExportCsv(table, csvPath, tambril::cli::ProgressBar::Display::never);
    SetAsideMessage->setText(QString("%1 written to %2.").arg(Counted(rows, "row", "rows")).arg(Text(csvPath)));
  } catch (const std::exception& e) {
    SetAsideMessage->setText("Export was not successful. " + QString::fromUtf8(e.what()));
  }
}

void DetailsWindow::FillHistory() {
  runs_.clear();
  History->setSortingEnabled(false);
  History->clear();
  History->setRowCount(0);
  const QStringList headers = {"Run", "Kind", "Backup", "Kept", "Key Violations", "Problems", "Unreadable Blocks",
                               "Outcome"};
  History->setColumnCount(static_cast<int>(headers.size()));
  History->setHorizontalHeaderLabels(headers);
  RestoreBtn->setEnabled(false);
  if (ravlin::ListRepairRuns(details_.table(), runs_) != nex::kOk) return;
  const QDateTime now = QDateTime::currentDateTime();
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const ravlin::RepairRun& run = runs_[i];
    const int row = static_cast<int>(i);
    History->insertRow(row);
    auto count = [&](std::uint64_t n) { return run.countsKnown ? QString::number(n) : QString(); };
    const std::string said = ravlin::RunOutcomeName(run.outcome);
    const QString outcome = Text(run.message.empty() ? said : said + ": " + run.message);
    const QString backup = run.backup.empty() ? QString("none") : Bytes(run.backupBytes);
    History->setItem(row, 0, Cell(WhenText(run.name, now), Text(run.folder)));
    History->setItem(row, 1, Cell(Text(ravlin::RunKindName(run.kind))));
    History->setItem(row, 2, Cell(backup, run.backup.empty() ? QString("This run kept no backup") : Text(run.backup)));
    History->setItem(row, 3, Cell(count(run.kept)));
    History->setItem(row, 4, Cell(count(run.keyViolations)));
    History->setItem(row, 5, Cell(count(run.problems)));
    History->setItem(row, 6, Cell(count(run.unreadableBlocks)));
    History->setItem(row, 7, Cell(outcome));
    History->item(row, 0)->setData(Qt::UserRole, row);
  }
  FitColumns(*History);
}

namespace {

QString Glance(const ravlin::TableGlance& g, const char* kept) {
  if (!g.present) return "no file";
  QStringList parts;
  parts << Bytes(g.bytes);
  parts << (g.records ? Counted(*g.records, "record", "records") : QString("record count unknown"));
  parts << (g.level >= 0 ? QString("verify: ") + VerifyOutcome(g.level) : "not checked: " + Text(g.problem));
  if (g.modified > 0)
    parts << kept + QDateTime::fromSecsSinceEpoch(g.modified).toString("yyyy-MM-dd HH:mm:ss");
  return parts.join("; ");
}

}  // namespace

namespace {

// A library call of this window, run as the main window's commands run: the
// hourglass, progress on the main window's gauges, a lock wait counted in its
// message line, Escape or Cancel to give it up, and no input of either window
// acted on meanwhile. What escapes is shown in an error box.
void AsCommand(TMainForm& form, const std::function<void()>& body) {
  vcl::Guarded([&] {
    CommandRun run(form, form.CancelBtn);
    if (form.Util) WithProgress(*form.Util, form, body);
    else body();
  });
}

}  // namespace

void DetailsWindow::RestoreRow(int row) {
  if (row < 0 || row >= History->rowCount()) return;
  const auto index = static_cast<std::size_t>(History->item(row, 0)->data(Qt::UserRole).toInt());
  if (index >= runs_.size()) return;
  const ravlin::RepairRun run = runs_[index];
  const std::string table = details_.table();
  ravlin::RestorePreview preview;
  nex::Result r = nex::kInvalidParameter;
  form_.ResetStatus();
  AsCommand(form_, [&] { r = ravlin::PreviewRestore(table, run.name, &preview); });
  if (r != nex::kOk) {
    form_.ShowMessage("Restore was not successful. " + PlainReason(r));
    FillHistory();
    return;
  }
  const QString question = "Replace the table " + Text(table) + " with the backup of the run of " +
                           WhenText(run.name, QDateTime::currentDateTime()) + "?\n\nThe backup: " +
                           Glance(preview.backup, "kept ") + ".\nThe table now: " + Glance(preview.table, "changed ") +
                           ".\n\nThe table as it is now is kept as the backup of a new run, so the restore can be "
                           "undone the same way.";
  if (QMessageBox::question(this, "Restore", question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
      QMessageBox::Yes)
    return;
  ravlin::RestoreReport report;
  r = nex::kInvalidParameter;
  form_.ResetStatus();
  AsCommand(form_, [&] { r = ravlin::RestoreRun(table, run.name, &report); });
  if (r == nex::kOk) {
    form_.ShowTableInfo();
    form_.ShowMessage("Restore was successful: the table is the backup of the run of " +
                      WhenText(run.name, QDateTime::currentDateTime()) + " again.");
    details_.Restored(table, report);
  } else {
    // The table is as it was: its figures stay as they are.
    form_.ShowMessage("Restore was not successful. " + PlainReason(r));
    Refresh();
  }
}

namespace {

// Whether the desktop names a program that opens folders: xdg-open starts
// (and reports success) whether or not one does.
bool FileManagerAnswers() {
  const QString query = QStandardPaths::findExecutable("xdg-mime");
  if (query.isEmpty() || QStandardPaths::findExecutable("xdg-open").isEmpty()) return false;
  QProcess process;
  process.start(query, {"query", "default", "inode/directory"});
  if (!process.waitForFinished(3000)) {
    process.kill();
    process.waitForFinished(1000);
    return false;
  }
  return process.exitCode() == 0 && !process.readAllStandardOutput().trimmed().isEmpty();
}

}  // namespace

void DetailsWindow::OpenFolder() {
  const QString folder = FolderLabel->toolTip();
  if (folder.isEmpty()) return;
  if (FileManagerAnswers() && QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return;
  // Without a program to hand the folder to, nothing would show: the path
  // is shown instead, to copy.
  QDialog box(this);
  box.setObjectName("FolderPathBox");
  box.setWindowTitle("Run Folder");
  auto* layout = new QVBoxLayout(&box);
  layout->addWidget(new QLabel("No file manager could be started. The folder is:", &box));
  auto* path = new QLineEdit(folder, &box);
  path->setObjectName("FolderPath");
  path->setReadOnly(true);
  path->selectAll();
  path->setMinimumWidth(std::min(600, path->fontMetrics().horizontalAdvance(folder) + 24));
  layout->addWidget(path);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &box);
  QPushButton* copy = buttons->addButton("Copy", QDialogButtonBox::ActionRole);
  copy->setObjectName("CopyPathBtn");
  connect(copy, &QPushButton::clicked, &box, [folder] { QApplication::clipboard()->setText(folder); });
  connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
  layout->addWidget(buttons);
  box.exec();
}

void DetailsWindow::ChooseStructure() {
  const QString file = QFileDialog::getOpenFileName(this, "Table with the Structure to Give", QString(),
                                                    "DB Files (*.db)");
  if (!file.isEmpty()) RebuildWithStructureOf(QFile::encodeName(file).toStdString());
}

void DetailsWindow::RebuildWithStructureOf(const std::string& structureFrom) {
  const std::string table = details_.table();
  nex::Result r = nex::kInvalidParameter;
  form_.ResetStatus();
  AsCommand(form_, [&] {
    ravlin::OwnedDescriptor descriptor;
    r = ravlin::MakeDescriptor(table, structureFrom, descriptor);
    ravlin::RebuildReport report;
    if (r == nex::kOk)
      r = ravlin::RebuildTableWith(table.c_str(), ravlin::names::kDriverType, ravlin::names::kBackup,
                                   ravlin::names::kKeyViolations, ravlin::names::kProblems,
                                   descriptor.data(), {}, &report);
  });
  form_.ShowTableInfo();
  if (r == nex::kOk) {
    form_.ShowMessage("Rebuild was successful.");
    details_.Rebuilt(table);
  } else {
    const QString text = "Rebuild was not successful. " + PlainReason(r);
    form_.ShowMessage(text);
    details_.Failed(table, RunDetails::Kind::kRebuild, text.toStdString(), details_.level());
  }
}

}  // namespace mendwell
