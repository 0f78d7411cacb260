// The entry sequence: build the main window (which starts the engine session
// and the library session), then the About box, run the event loop, and
// destroy the About box before the main window.
#include <QApplication>
#include <memory>

#include "app/about.h"
#include "app/main_window/main_form.h"
#include "tambril/file_io.h"
#include "vcl/error_box.h"

int main(int argc, char** argv) {
  tambril::IgnoreWriteSignals();
  QApplication application(argc, argv);
  Q_INIT_RESOURCE(mendwell);
  std::unique_ptr<mendwell::TMainForm> mainForm;
  try {
    mainForm = std::make_unique<mendwell::TMainForm>();
  } catch (const std::exception& e) {
    vcl::FatalErrorBox(QString::fromLocal8Bit(e.what()));
  }
  auto aboutForm = std::make_unique<mendwell::TAboutForm>();
  mainForm->show();
  const int status = application.exec();
  aboutForm.reset();
  mendwell::AboutForm = nullptr;
  mainForm.reset();
  mendwell::MainForm = nullptr;
  return status;
}
