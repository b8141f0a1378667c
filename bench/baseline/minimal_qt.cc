// The floor the application's memory is measured against: a Qt Widgets
// program with one small frameless window and nothing else, on the same
// platform plugin.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window(nullptr, Qt::FramelessWindowHint);
  window.resize(360, 60);
  window.show();
  return app.exec();
}
