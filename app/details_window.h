// DetailsWindow: what the last Verify or Rebuild of the main window found
// and did. Three tabs:
//   Findings  the run's outcome, a rebuild's counts and run folder, and the
//             rows of its table of findings ("VERIFY.DB" or "Rebuild.DB"),
//             sortable by any column;
//   Block Map the table file's blocks by role and state (BlockMapView);
//   History   the table's rebuild and restore runs, newest first, with
//             "Restore..." on a run that has a backup.
// A table whose header is lost can be rebuilt from here with the structure
// of another table.
#pragma once

#include <QDialog>
#include <vector>

#include "ravlin/repair_api.h"

class QLabel;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace mendwell {

class BlockMapView;
class RunDetails;
class TMainForm;

class DetailsWindow : public QDialog {
 public:
  DetailsWindow(TMainForm& form, RunDetails& details);

  // Reads the last run again: findings, map and history.
  void Refresh();

  // Restores run `row` of the history after the user confirms; the panel
  // and the message line say what happened.
  void RestoreRow(int row);
  // Rebuilds the table with the structure of the table at `structureFrom`
  // (for a table whose header is lost).
  void RebuildWithStructureOf(const std::string& structureFrom);

  QTabWidget* Tabs;
  QLabel* Summary;
  QLabel* FolderLabel;
  QPushButton* OpenFolderBtn;
  QPushButton* RebuildWithBtn;
  QTableWidget* Findings;
  BlockMapView* Map;
  QLabel* MapMessage;
  QLabel* PointerLabel;
  QTableWidget* History;
  QPushButton* RestoreBtn;

 private:
  void FillFindings();
  void FillMap();
  void FillHistory();
  void ChooseStructure();

  static constexpr int kMapTab = 1;
  TMainForm& form_;
  RunDetails& details_;
  bool mapStale_ = true;
  std::vector<ravlin::RepairRun> runs_;
};

}  // namespace mendwell
