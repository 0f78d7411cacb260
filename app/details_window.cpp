/*
 * Shows a non-modal dialog with three tabs filled from the last Verify or Rebuild held in
 * `details_` and from ravlin's calls on that table. Refresh refills Findings and History each time
 * but only marks the block map stale; the map is read when its tab is shown, since mapping reads
 * the whole table. `runs_` holds the listed runs, and each History row keeps its index into
 * `runs_` in column 0's UserRole, so sorting the view never breaks Restore. Restore and
 * rebuild-with-structure show the hourglass on both windows, report through the main form and
 * `details_`, then call Refresh.
 */
#include "app/details_window.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "app/block_map_view.h"
#include "app/command_support.h"
#include "app/main_form.h"
#include "app/run_details.h"
#include "nex/table.h"
#include "ravlin/block_map.h"
#include "ravlin/rebuild_api.h"
#include "tambril/error.h"

namespace mendwell {
namespace {

QString Text(const std::string& s) { return QString::fromStdString(s); }

// A cell that sorts as a number when its text is one.
QTableWidgetItem* Cell(const QString& text) {
  auto* item = new QTableWidgetItem;
  bool number = false;
  // A cell whose text parses as an integer stores the number itself, so sorting puts "9" before
  // "10"; any other text is stored as text and sorts alphabetically.
  const qlonglong n = text.toLongLong(&number);
  if (number) item->setData(Qt::DisplayRole, n);
  else item->setText(text);
  // The tooltip keeps the whole text readable when the column is narrower than it.
  item->setToolTip(text);
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  return item;
}

QTableWidget* MakeTable(QWidget* parent, const char* name) {
  auto* t = new QTableWidget(parent);
  t->setObjectName(name);
  t->setSelectionBehavior(QAbstractItemView::SelectRows);
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  t->verticalHeader()->setVisible(false);
  t->horizontalHeader()->setStretchLastSection(true);
  return t;
}

// Example: 1 gives "1 record", while 0 and 2 give "0 records" and "2 records".
QString Plural(std::uint64_t n, const char* one, const char* many) {
  return QString::number(n) + " " + (n == 1 ? one : many);
}

}  // namespace

DetailsWindow::DetailsWindow(TMainForm& form, RunDetails& details)
    : QDialog(&form), form_(form), details_(details) {
  setObjectName("DetailsWindow");
  setWindowTitle("Details - Mendwell");
  // Non-modal, so the main window stays usable while the details are open.
  setModal(false);
  resize(640, 480);
  auto* layout = new QVBoxLayout(this);
  Tabs = new QTabWidget(this);
  Tabs->setObjectName("DetailsTabs");
  layout->addWidget(Tabs);

  auto* findingsPage = new QWidget;
  auto* fl = new QVBoxLayout(findingsPage);
  Summary = new QLabel(findingsPage);
  Summary->setObjectName("Summary");
  Summary->setWordWrap(true);
  Summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  fl->addWidget(Summary);
  auto* folderRow = new QHBoxLayout;
  FolderLabel = new QLabel(findingsPage);
  FolderLabel->setObjectName("FolderLabel");
  FolderLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  FolderLabel->setWordWrap(true);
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
  // The view has no parent here; the scroll area takes it over in setWidget below.
  Map = new BlockMapView;
  scroll->setWidget(Map);
  // The map keeps its own size and the scroll area adds scroll bars, instead of squeezing the map
  // to fit.
  scroll->setWidgetResizable(false);
  ml->addWidget(scroll, 1);
  PointerLabel = new QLabel("Point at a cell to name its block.", mapPage);
  PointerLabel->setObjectName("PointerLabel");
  // The map writes the name of the block under the pointer into this label.
  Map->SetPointerLabel(PointerLabel);
  ml->addWidget(PointerLabel);
  Tabs->addTab(mapPage, "Block Map");

  auto* historyPage = new QWidget;
  auto* hl = new QVBoxLayout(historyPage);
  History = MakeTable(historyPage, "History");
  hl->addWidget(History, 1);
  RestoreBtn = new QPushButton("Restore...", historyPage);
  RestoreBtn->setObjectName("RestoreBtn");
  // Stays off until a History row whose run has a backup is selected.
  RestoreBtn->setEnabled(false);
  hl->addWidget(RestoreBtn, 0, Qt::AlignLeft);
  Tabs->addTab(historyPage, "History");

  // The map is read only when its tab is shown and something has changed since the last read.
  connect(Tabs, &QTabWidget::currentChanged, this, [this](int tab) {
    if (tab == kMapTab && mapStale_) FillMap();
  });
  connect(OpenFolderBtn, &QPushButton::clicked, this, [this] {
    // The tooltip holds the bare folder path; the label's text has the "Folder: " prefix in front
    // of it.
    QDesktopServices::openUrl(QUrl::fromLocalFile(FolderLabel->toolTip()));
  });
  connect(RebuildWithBtn, &QPushButton::clicked, this, [this] { ChooseStructure(); });
  connect(RestoreBtn, &QPushButton::clicked, this, [this] { RestoreRow(History->currentRow()); });
  connect(History, &QTableWidget::itemSelectionChanged, this, [this] {
    const int row = History->currentRow();
    // The run is looked up through the UserRole index, not the row number, because the view may
    // have been sorted.
    RestoreBtn->setEnabled(row >= 0 && row < static_cast<int>(runs_.size()) &&
                           !runs_[static_cast<std::size_t>(History->item(row, 0)->data(Qt::UserRole).toInt())]
                                .backup.empty());
  });
}

void DetailsWindow::Refresh() {
  FillFindings();
  // Mapping reads the whole table once more: only when the map is looked at.
  mapStale_ = true;
  if (Tabs->currentIndex() == kMapTab) FillMap();
  FillHistory();
}

void DetailsWindow::FillFindings() {
  const std::string& table = details_.table();
  QStringList lines;
  // The headline and the folder rule below depend on whether the last run was a rebuild.
  const bool rebuild = details_.kind() == RunDetails::Kind::kRebuild;
  lines << (rebuild ? "Rebuild of " : "Verify of ") + Text(table);
  if (details_.failed()) lines << Text(details_.reason());
  else lines << form_.Message();
  std::string folder;
  // A rebuild that succeeded names its run folder; otherwise the folder is the one holding the
  // findings table, if there is one.
  if (rebuild && details_.run() && !details_.failed()) {
    const ravlin::RepairRun& run = *details_.run();
    folder = run.folder;
    // The counts appear only when the run recorded them.
    if (run.countsKnown) {
      lines << QString("%1 salvaged: %2 kept in the table, %3 moved to the key-violation table (KEYVIOL.DB), %4 moved "
                       "to the problem table (PROBLEM.DB).")
                   .arg(Plural(run.salvaged, "record", "records"))
                   .arg(run.kept)
                   .arg(run.keyViolations)
                   .arg(run.problems);
      lines << (run.unreadableBlocks
                    ? Plural(run.unreadableBlocks, "block", "blocks") +
                          " could not be read as sound; the records in them that failed their checks are lost or in "
                          "the problem table."
                    : QString("Every block could be read."));
    }
    if (!run.backup.empty()) lines << "The table as it was is kept as " + Text(run.backup) + ".";
  } else if (!details_.findings().empty()) {
    folder = QFileInfo(Text(details_.findings())).absolutePath().toStdString();
  }
  Summary->setText(lines.join("\n"));
  FolderLabel->setText(folder.empty() ? QString() : "Folder: " + Text(folder));
  // The bare path goes in the tooltip for Open Folder, and an empty folder turns the button off.
  FolderLabel->setToolTip(Text(folder));
  OpenFolderBtn->setEnabled(!folder.empty());
  // The button is visible only when the run's level is 3.
  RebuildWithBtn->setVisible(details_.level() == 3);

  // Sorting is turned off while filling, so a row cannot move before all its cells are set; the
  // old rows and columns are cleared first.
  Findings->setSortingEnabled(false);
  Findings->clear();
  Findings->setRowCount(0);
  Findings->setColumnCount(0);
  // With no findings table the grid stays empty.
  if (details_.findings().empty()) return;
  try {
    const nex::Table t(details_.findings());
    const tambril::TableStructure& s = t.structure();
    QStringList headers;
    for (const tambril::Field& f : s.fields) headers << Text(f.name);
    Findings->setColumnCount(headers.size());
    Findings->setHorizontalHeaderLabels(headers);
    int row = 0;
    // Each record is appended as one row, with one cell per field rendered as text.
    t.scan([&](const std::uint8_t* r) {
      Findings->insertRow(row);
      for (std::size_t f = 0; f < s.fields.size(); ++f)
        Findings->setItem(row, static_cast<int>(f), Cell(Text(nex::FieldText(s, t.layout(), r, f))));
      ++row;
      return true;
    });
  } catch (const std::exception& e) {
    // A read failure is appended to the summary; the rows read before it stay in the grid.
    Summary->setText(Summary->text() + "\nThe findings cannot be read: " + QString::fromUtf8(e.what()));
  }
  Findings->setSortingEnabled(true);
  Findings->resizeColumnsToContents();
}

void DetailsWindow::FillMap() {
  // The map is marked fresh before the read, so a failed read is not retried on every switch back
  // to the tab.
  mapStale_ = false;
  // Input queued meanwhile, in either window, is dropped when it ends.
  CommandRun busyMain(form_);
  // The dialog takes its own hourglass and input guard as well as the main form's.
  CommandRun busy(*this);
  ravlin::BlockMap map;
  std::string error;
  const nex::Result r = ravlin::MapTableBlocks(details_.table(), map, &error);
  if (r != nex::kOk) {
    MapMessage->setText("The table's blocks cannot be mapped: " +
                        Text(error.empty() ? nex::ErrorMessage(r) : error));
    // An empty map clears the view, so a map from before the failure is not left on show.
    Map->SetMap({});
    return;
  }
  MapMessage->setText("The blocks of " + Text(details_.table()) + " as the table is now" +
                      (map.headerFound ? QString() : QString(" (no header could be read: each block as its own frame says)")) +
                      ".");
  Map->SetMap(std::move(map));
}

void DetailsWindow::FillHistory() {
  // Rebuilt from scratch each time; if listing the runs fails, only the headers remain and Restore
  // stays off.
  runs_.clear();
  History->setSortingEnabled(false);
  History->clear();
  History->setRowCount(0);
  const QStringList headers = {"Run", "Kind", "Outcome", "Kept", "Key Violations", "Problems", "Unreadable Blocks",
                               "Backup"};
  History->setColumnCount(headers.size());
  History->setHorizontalHeaderLabels(headers);
  RestoreBtn->setEnabled(false);
  if (ravlin::ListRepairRuns(details_.table(), runs_) != nex::kOk) return;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const ravlin::RepairRun& run = runs_[i];
    const int row = static_cast<int>(i);
    History->insertRow(row);
    // Counts the run did not record are left blank rather than shown as 0.
    auto count = [&](std::uint64_t n) { return run.countsKnown ? QString::number(n) : QString(); };
    const QString outcome = run.message.empty() ? Text(run.outcome) : Text(run.outcome + ": " + run.message);
    const QString cells[] = {Text(run.name), Text(run.kind), outcome, count(run.kept), count(run.keyViolations),
                             count(run.problems), count(run.unreadableBlocks), Text(run.backup)};
    for (int c = 0; c < headers.size(); ++c) History->setItem(row, c, Cell(cells[c]));
    // Stores the row's index into `runs_`, which stays valid after the user sorts the view.
    History->item(row, 0)->setData(Qt::UserRole, row);
  }
  History->setSortingEnabled(true);
  History->resizeColumnsToContents();
}

void DetailsWindow::RestoreRow(int row) {
  if (row < 0 || row >= History->rowCount()) return;
  // Maps the row on screen back to its entry in `runs_`.
  const auto index = static_cast<std::size_t>(History->item(row, 0)->data(Qt::UserRole).toInt());
  if (index >= runs_.size()) return;
  // A copy, so the run's name stays usable while Refresh at the end rebuilds `runs_`.
  const ravlin::RepairRun run = runs_[index];
  const std::string table = details_.table();
  const QString question = "Replace the table " + Text(table) + " with the backup of run " + Text(run.name) + " (" +
                           Text(run.backup) +
                           ")?\n\nThe table as it is now is kept as the backup of a new run, so the restore can be "
                           "undone the same way.";
  // No is the default button, so pressing Enter does not replace the table.
  if (QMessageBox::question(this, "Restore", question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
      QMessageBox::Yes)
    return;
  ravlin::RestoreReport report;
  CommandRun busyMain(form_);
  CommandRun busy(*this);
  // The library's report goes to `details_` only when the restore succeeds.
  const nex::Result r = ravlin::RestoreRun(table, run.name, &report);
  if (r == nex::kOk) {
    form_.ShowMessage("Restore was successful: the table is the backup of run " + Text(run.name) + " again.");
    details_.Restored(table, report);
  } else {
    form_.ShowMessage("Restore was not successful. " + Text(nex::ErrorMessage(r)));
  }
  // Whatever the outcome, the main window's table information and this dialog are re-read.
  form_.ShowTableInfo();
  Refresh();
}

void DetailsWindow::ChooseStructure() {
  const QString file = QFileDialog::getOpenFileName(this, "Table with the Structure to Give", QString(),
                                                    "DB Files (*.db)");
  // An empty name means the dialog was cancelled; the path is converted to the local file-name
  // encoding for the library.
  if (!file.isEmpty()) RebuildWithStructureOf(QFile::encodeName(file).toStdString());
}

void DetailsWindow::RebuildWithStructureOf(const std::string& structureFrom) {
  const std::string table = details_.table();
  CommandRun runMain(form_);
  CommandRun run(*this);
  ravlin::OwnedDescriptor descriptor;
  // The descriptor is built from the other table's structure; if that fails, the rebuild is
  // skipped and its error is what gets reported.
  nex::Result r = ravlin::MakeDescriptor(table, structureFrom, descriptor);
  ravlin::RebuildReport report;
  if (r == nex::kOk)
    r = ravlin::RebuildTableWith(table.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB", descriptor.data(),
                                 {}, &report);
  if (r == nex::kOk) {
    form_.ShowMessage("Rebuild was successful.");
    details_.Rebuilt(table);
  } else {
    const QString text = "Rebuild was not successful. " + Text(nex::ErrorMessage(r));
    form_.ShowMessage(text);
    // A failure is recorded as a rebuild of the same table, keeping the current level.
    details_.Failed(table, RunDetails::Kind::kRebuild, text.toStdString(), details_.level());
  }
  // The table information and the details are shown again whether the rebuild succeeded or not.
  form_.ShowTableInfo();
  Refresh();
}

}  // namespace mendwell
