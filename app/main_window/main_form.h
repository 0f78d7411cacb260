// TMainForm: the program's single window. It chooses a table (by alias or by
// file), shows ten figures of its structure, and runs Verify and Rebuild with
// four progress gauges and a message line. It owns the engine session
// component, the open-file dialog and the one library session object.
#pragma once

#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/main_window/progress_view.h"

class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vcl {
class TGauge;
class TOpenDialog;
class TSession;
}  // namespace vcl

namespace mendwell {

class TNexUtil;
class RunDetails;

class TMainForm : public QWidget, public ProgressView {
 public:
  // Builds every control, then starts the engine session (a failure there
  // leaves the constructor: no window), then runs FormCreate, whose failures
  // are shown and do not stop the window from opening.
  TMainForm();
  ~TMainForm() override;

  QPushButton* ExitBtn;
  QPushButton* AboutBtn;
  QFrame* Panel1;
  QGroupBox* GroupBox1;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QComboBox* AliasCombo;
  QComboBox* TableCombo;
  QLineEdit* TableLocEdit;
  QPushButton* ByDirectBtn;
  QGroupBox* GroupBox2;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QLabel* Label7;
  QLabel* Label8;
  QLabel* FieldsLB;
  QLabel* RecSizeLB;
  QLabel* IndexLB;
  QLabel* ValidLB;
  QLabel* RefLB;
  QLabel* Label14;
  QLabel* Label15;
  QLabel* Label16;
  QLabel* Label17;
  QLabel* Label18;
  QLabel* RestructLB;
  QLabel* AuxPassLB;
  QLabel* CodePageLB;
  QLabel* BlockSizeLB;
  QLabel* TabLvlLB;
  QPushButton* VerifyBtn;
  QPushButton* RebuildBtn;
  QGroupBox* GroupBox3;
  QLabel* Label24;
  QLabel* Label25;
  QLabel* Label26;
  QLabel* Label27;
  QLabel* Label28;
  QLabel* MessageLB;
  // Shown while a Verify or Rebuild runs, where the Details link stands
  // after it: gives the run up, as Escape does.
  QPushButton* CancelBtn;
  vcl::TOpenDialog* OpenDialog1;
  vcl::TSession* Session1;
  vcl::TGauge* PBHeader;
  vcl::TGauge* PBIndexes;
  vcl::TGauge* PBData;
  vcl::TGauge* PBRebuild;

  TNexUtil* Util = nullptr;
  // What the last Verify or Rebuild found and did, one click from the status
  // area (app/details/run_details.h); a child of the window.
  RunDetails* Details = nullptr;

  void LoadAliasNames();
  void ResetStatus();
  void ResetTableInfo();
  void ClearTableLocation();
  void SetTableLocation(const std::string& path);
  void SelectAliasTable();
  void ShowTableInfo();

  void FormCreate(QObject* sender);
  void AliasComboChange(QObject* sender);
  void ByDirectBtnClick(QObject* sender);
  void TableComboChange(QObject* sender);
  void FormDestroy(QObject* sender);
  void ExitBtnClick(QObject* sender);
  void VerifyBtnClick(QObject* sender);
  void RebuildBtnClick(QObject* sender);
  void AboutBtnClick(QObject* sender);

  // The table path as the library receives it: the location field's text.
  std::string TablePath() const;

  // Sets the message line; a text wider than the line is cut at its end and
  // shown whole in the line's tooltip (app/details/run_details.cpp). Message() is
  // the whole text.
  void ShowMessage(const QString& text);
  QString Message() const;

  // Moves the gauge of a phase that reports progress.
  void ShowProgress(ProgressPhase phase, int percent) override;
  // The message line counts the seconds of a wait for another process.
  void ShowWaiting(int seconds, const std::string& holder) override;
  // Repaints and takes Escape or a click on Cancel while a run works.
  bool Pump() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void BuildControls();
  void BuildDetailsControls();  // app/details/run_details.cpp
  void RebuildWithProgress(const std::string& path);
  void ConnectEvents();
  bool centred_ = false;
  // When the wait for another process's lock began, while one is reported.
  std::optional<std::chrono::steady_clock::time_point> waitingSince_;
  // Owns OpenDialog1; a member, so a constructor that throws still frees it.
  std::unique_ptr<vcl::TOpenDialog> openDialog_;
};

// The program-wide reference to the main window; set as soon as its
// construction starts, and valid until it is destroyed.
extern TMainForm* MainForm;

}  // namespace mendwell
