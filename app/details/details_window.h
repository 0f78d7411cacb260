// DetailsWindow: what the last Verify, Rebuild or Restore of the main window
// found and did. Four tabs:
//   Findings   the run's outcome; for a rebuild, the records the header
//              counted, kept, set aside and lost, and the run folder; the
//              rows of its table of findings ("VERIFY.DB" or "Rebuild.DB"),
//              sortable by any column;
//   Block Map  the table file's blocks by role and state (BlockMapView),
//              with its legend always in view;
//   Set Aside  the records a rebuild could not keep in the table: the rows
//              of its key-violation and problem tables with their reasons,
//              each exported as CSV on request;
//   History    the table's rebuild and restore runs, newest first, by local
//              time and age, with "Restore..." on a run that has a backup:
//              it shows what would be put back beside what it replaces
//              before it asks.
// A table whose header is lost can be rebuilt from here with the structure
// of another table. The window is a window of its own: it opens beside the
// main window where the screen has room, never larger than the screen, and
// is not kept above the main window.
#pragma once

#include <QWidget>
#include <vector>

#include "ravlin/repair_api.h"

class QLabel;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace mendwell {

class BlockMapView;
class BlockMapLegend;
class RunDetails;
class TMainForm;

class DetailsWindow : public QWidget {
 public:
  DetailsWindow(TMainForm& form, RunDetails& details);

  // Reads the last run again: findings, map, set-aside records and history.
  void Refresh();
  // Shows the window, the first time beside the main window and within the
  // screen's available area.
  void Present();

  // Restores run `row` of the history after the user confirms; the panel
  // and the message line say what happened.
  void RestoreRow(int row);
  // Rebuilds the table with the structure of the table at `structureFrom`
  // (for a table whose header is lost).
  void RebuildWithStructureOf(const std::string& structureFrom);
  // Writes set-aside table `which` (0 key violations, 1 problems) as CSV to
  // `csvPath`; the tab's message says what happened.
  void ExportSetAside(int which, const std::string& csvPath);
  // Opens the run folder in the file manager, or shows its path to copy
  // when no file manager takes it.
  void OpenFolder();

  QTabWidget* Tabs;
  QLabel* Summary;
  QLabel* FolderLabel;
  QPushButton* OpenFolderBtn;
  QPushButton* RebuildWithBtn;
  QTableWidget* Findings;
  BlockMapView* Map;
  BlockMapLegend* Legend;
  QLabel* MapMessage;
  QLabel* PointerLabel;
  QLabel* SetAsideMessage;
  QTableWidget* KeyViolations;
  QTableWidget* Problems;
  QPushButton* ExportKeyViolationsBtn;
  QPushButton* ExportProblemsBtn;
  QTableWidget* History;
  QPushButton* RestoreBtn;

  static constexpr int kFindingsTab = 0, kMapTab = 1, kSetAsideTab = 2, kHistoryTab = 3;
  // Rows of each set-aside table shown at most; the export writes them all.
  static constexpr std::uint64_t kSetAsideShown = 5000;

 private:
  void FillFindings();
  void FillMap();
  void FillSetAside();
  void FillHistory();
  void ChooseStructure();
  void ChooseExport(int which);
  // The table that holds set-aside table `which` of the run shown, or "".
  std::string SetAsideTable(int which) const;

  TMainForm& form_;
  RunDetails& details_;
  bool mapStale_ = true;
  bool asideStale_ = true;
  bool placed_ = false;
  std::vector<ravlin::RepairRun> runs_;
};

}  // namespace mendwell
