// RunDetails: what the last Verify or Rebuild of the window found and did,
// and the link in the status area that opens it in the details window.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "ravlin/repair_api.h"

class QLabel;

namespace mendwell {

class TMainForm;
class DetailsWindow;

class RunDetails : public QObject {
 public:
  enum class Kind { kNone, kVerify, kRebuild, kRestore };

  explicit RunDetails(TMainForm& form);
  ~RunDetails() override;

  // A run ended: the link shows until the table changes or another run starts.
  void Verified(const std::string& table, int level);
  void Rebuilt(const std::string& table);
  // `checked`: the rebuild's check ran and wrote its findings (a rebuild
  // given up or refused before it had none of its own to show).
  void Failed(const std::string& table, Kind kind, const std::string& reason, int level = -1, bool checked = true);
  // A restore from the details window replaced the table.
  void Restored(const std::string& table, const ravlin::RestoreReport& report);
  const ravlin::RestoreReport& restore() const { return restore_; }
  // No run to show (another table chosen, a run starting).
  void Clear();
  // Opens (or raises) the details window on the last run.
  void Open();
  DetailsWindow* Window() const { return window_; }

  Kind kind() const { return kind_; }
  const std::string& table() const { return table_; }
  int level() const { return level_; }
  bool failed() const { return failed_; }
  const std::string& reason() const { return reason_; }
  // The table of findings the run wrote (VERIFY.DB, or the run's
  // Rebuild.DB); empty when there is none.
  const std::string& findings() const { return findings_; }
  // A rebuild's run, as its folder's note tells it.
  const std::optional<ravlin::RepairRun>& run() const { return run_; }
  // A verify's problems, as its findings count them; none when unknown.
  std::optional<std::uint64_t> problems() const { return problems_; }

  // The run's verdict in plain words, shown before "Details...": "7
  // problems found.", "22 of 2,000 records lost, 1 set aside.", "No
  // problems."; empty when there is nothing to add to the message line.
  QString Verdict() const;
  // The records of a rebuild, from its note: those the header counted
  // (when it could be read), and those lost (counted by the header and
  // neither kept nor set aside).
  std::optional<std::uint64_t> HeaderRecords() const;
  std::uint64_t Lost() const;
  std::uint64_t SetAside() const;

  QLabel* Link() const { return link_; }

 private:
  void Ended(const std::string& table, Kind kind);
  void ShowLink();

  TMainForm& form_;
  QLabel* link_ = nullptr;
  DetailsWindow* window_ = nullptr;
  Kind kind_ = Kind::kNone;
  std::string table_;
  int level_ = -1;
  bool failed_ = false;
  std::string reason_;
  std::string findings_;
  std::optional<ravlin::RepairRun> run_;
  std::optional<std::uint64_t> problems_;
  ravlin::RestoreReport restore_;
};

// A count as people read it: "2,000".
QString Count(std::uint64_t n);
// "1 record", "2,000 records".
QString Counted(std::uint64_t n, const char* one, const char* many);

}  // namespace mendwell
