// mendwell-screenshots DIR OUT: the pictures of the README. Opens the main
// window on the engine configuration in $NEX_CONFIG (the demo's), chooses
// TABLE (default damaged_checksum.db) of alias DEMO, runs Verify, opens the
// details window on its findings and on its block map, and writes
// OUT/main-window.png, OUT/details-findings.png and OUT/details-block-map.png;
// then rebuilds the demo's damaged_duplicate.db (its run folder stays in the
// demo) and writes OUT/main-window-rebuild.png and OUT/details-set-aside.png.
// Run it under a virtual X server:
//   NEX_CONFIG=build/demo/nex.ini xvfb-run -a build/default/tools/mendwell-screenshots docs/images
#include <QApplication>
#include <QComboBox>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <cstdio>
#include <memory>

#include "app/about.h"
#include "app/details/details_window.h"
#include "app/main_window/main_form.h"
#include "app/details/run_details.h"

namespace {

bool Save(QWidget& w, const QString& path) {
  QTest::qWait(200);  // let the window system draw it
  if (!w.grab().save(path)) {
    std::fprintf(stderr, "mendwell-screenshots: cannot write %s\n", path.toLocal8Bit().constData());
    return false;
  }
  std::printf("wrote %s\n", path.toLocal8Bit().constData());
  return true;
}

bool Choose(QComboBox& combo, const QString& text) {
  const int i = combo.findText(text);
  if (i < 0) {
    std::fprintf(stderr, "mendwell-screenshots: no \"%s\" to choose\n", text.toLocal8Bit().constData());
    return false;
  }
  combo.setCurrentIndex(i);
  emit combo.activated(i);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  Q_INIT_RESOURCE(mendwell);
  if (argc < 2) {
    std::fprintf(stderr, "usage: mendwell-screenshots OUT [TABLE]\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const QString table = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("damaged_checksum.db");
  auto form = std::make_unique<mendwell::TMainForm>();
  auto about = std::make_unique<mendwell::TAboutForm>();
  form->show();
  if (!QTest::qWaitForWindowExposed(form.get())) return 1;
  if (!Choose(*form->AliasCombo, "DEMO") || !Choose(*form->TableCombo, table)) return 1;
  form->VerifyBtn->click();
  bool ok = Save(*form, out + "/main-window.png");
  form->Details->Open();
  mendwell::DetailsWindow* details = form->Details->Window();
  if (!details) return 1;
  details->resize(720, 520);
  ok = Save(*details, out + "/details-findings.png") && ok;
  details->Tabs->setCurrentIndex(mendwell::DetailsWindow::kMapTab);
  ok = Save(*details, out + "/details-block-map.png") && ok;
  details->close();
  if (!Choose(*form->TableCombo, "damaged_duplicate.db")) return 1;
  form->RebuildBtn->click();
  ok = Save(*form, out + "/main-window-rebuild.png") && ok;
  form->Details->Open();
  details = form->Details->Window();
  if (!details) return 1;
  details->resize(720, 520);
  details->Tabs->setCurrentIndex(mendwell::DetailsWindow::kSetAsideTab);
  ok = Save(*details, out + "/details-set-aside.png") && ok;
  details->close();
  about.reset();
  mendwell::AboutForm = nullptr;
  form.reset();
  mendwell::MainForm = nullptr;
  return ok ? 0 : 1;
}
