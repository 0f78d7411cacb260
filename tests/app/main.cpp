// The main window needs a QApplication for the whole run. Without a chosen Qt
// platform the tests run off-screen (test discovery runs this program
// without CTest's environment); QT_QPA_PLATFORM=xcb shows them on a display.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  Q_INIT_RESOURCE(mendwell);
  return RUN_ALL_TESTS();
}
