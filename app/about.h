// TAboutForm: the modal About box: title, subtitle, three credit lines and an
// "Ok" button. One instance serves every showing.
#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

namespace mendwell {

class TAboutForm : public QDialog {
 public:
  TAboutForm();
  ~TAboutForm() override;

  QFrame* Panel1;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QPushButton* Button1;
  QLabel* Label5;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool placed_ = false;
};

extern TAboutForm* AboutForm;

}  // namespace mendwell
