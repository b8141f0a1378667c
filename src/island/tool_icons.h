#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QtGui/QImage>
#include <QtWidgets/QWidget>

class QPainter;

namespace velmoran {
class ApplicationIconLookup;
}

namespace velmoran::island {

// The served tool's own application icon, found through its desktop entry
// and the icon theme when the tool is installed, else a drawn tile: a
// two-colour gradient with a white symbol, grey for an unknown provider.
// The lookup runs when the provider is set, never while painting. Main
// thread (GUI).
class ProviderClientIcon final : public QWidget {
  Q_OBJECT

 public:
  ProviderClientIcon(const std::string& provider, double size, QWidget* parent = nullptr,
                     ApplicationIconLookup* lookup = nullptr);
  void setProvider(const std::string& provider);
  const std::string& provider() const { return provider_; }
  // Rounds the corners of a found application icon (the top bar's quota
  // capsule clips it to 4 px); the drawn tile keeps its own corners.
  void setCornerRadius(double radius) {
    cornerRadius_ = radius;
    update();
  }
  // Whether the tool's own icon was found (else the fallback tile is drawn).
  bool hasApplicationIcon() const { return !applicationIcon_.isNull(); }
  QSize sizeHint() const override;

  // Desktop entry identifiers tried for a provider, in order; none for an
  // unknown one (exact, case-sensitive match).
  static std::vector<std::string> desktopIDs(std::string_view provider);
  // The fallback tile of `provider` in `rect`.
  static void paintFallbackTile(QPainter& painter, std::string_view provider, const QRectF& rect);
  // The application icon (kept to its aspect ratio) or, when it is null, the tile.
  static void paint(QPainter& painter, std::string_view provider, const QRectF& rect, const QImage& applicationIcon);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string provider_;
  double size_;
  double cornerRadius_ = 0;
  ApplicationIconLookup* lookup_;
  QImage applicationIcon_;
  QPixmap scaled_;  // applicationIcon_ at the last painted size and ratio
};

// The application's own mark: a dark gradient tile with a cyan glow, a
// broken gradient ring and a spark, drawn from shapes alone and kept as one
// pixmap per size and pixel ratio. Main thread (GUI).
class CompanionBrandIcon final : public QWidget {
  Q_OBJECT

 public:
  explicit CompanionBrandIcon(double size, QWidget* parent = nullptr);
  QSize sizeHint() const override;

  static void paint(QPainter& painter, const QRectF& rect);
  // The ring's and the border's line widths at a size.
  static double ringWidth(double size);
  static double borderWidth(double size);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double size_;
};

}  // namespace velmoran::island
