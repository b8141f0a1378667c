#pragma once

#include <string_view>

#include <QtGui/QBrush>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>
#include <string>

class QPainter;
class QRectF;

namespace velmoran::island {

// Our own symbol set, one SVG per symbol name the views use ("sparkles",
// "gearshape.fill"), drawn in one colour or gradient. A symbol at a font size
// fills a square of 1.2 times that size. Each symbol is rasterised once per
// pixel size and tinted images are kept per colour, so painting never reads
// a file. Main thread (GUI).
class SymbolIcons {
 public:
  static bool contains(std::string_view name);
  // Side of the square a symbol of `fontSize` occupies.
  static double side(double fontSize) { return fontSize * 1.2; }
  // The symbol centred in `rect` (in the painter's logical pixels), painted
  // with `brush`, whose gradient coordinates are taken in the painter's space.
  static void paint(QPainter& painter, std::string_view name, const QRectF& rect, const QBrush& brush);
  // The symbol as an image of `pixels` square, opaque where it is drawn.
  static QImage mask(std::string_view name, int pixels);
};

// A symbol at a font size as a widget of its own square. Main thread (GUI).
class SymbolView final : public QWidget {
  Q_OBJECT

 public:
  SymbolView(const std::string& symbol, double fontSize, const QBrush& brush, QWidget* parent = nullptr);
  void setSymbol(const std::string& symbol, const QBrush& brush);
  const std::string& symbol() const { return symbol_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string symbol_;
  double side_;
  QBrush brush_;
};

}  // namespace velmoran::island
