// The floor the application's idle CPU is measured against: a Qt program
// that shows one frameless 280 x 36 window at the top of the screen and
// does nothing else.
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  window.setGeometry(820, 0, 280, 36);
  window.show();
  return QApplication::exec();
}
