#pragma once

#include <string>

#include <QtWidgets/QAbstractButton>

namespace velmoran::island {

// The island's text buttons: a capsule with a 12 px title, 12 px of padding
// on the sides and 6 px above and below. The primary one is the card's accent
// action (a sky-to-indigo gradient, white title); the secondary its quiet
// alternative (a faint white capsule with a thin inside border). Hover state
// is the button's own; a click emits clicked(). Main thread (GUI).
class IslandTextButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Kind { Primary, Secondary };
  IslandTextButton(Kind kind, const std::string& title, QWidget* parent = nullptr);
  Kind kind() const { return kind_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Kind kind_;
  bool hovered_ = false;
};

class IslandPrimaryButton final : public IslandTextButton {
  Q_OBJECT
 public:
  explicit IslandPrimaryButton(const std::string& title, QWidget* parent = nullptr)
      : IslandTextButton(Kind::Primary, title, parent) {}
};

class IslandSecondaryButton final : public IslandTextButton {
  Q_OBJECT
 public:
  explicit IslandSecondaryButton(const std::string& title, QWidget* parent = nullptr)
      : IslandTextButton(Kind::Secondary, title, parent) {}
};

// What a round symbol button draws: a circle of `side` filled (and bordered
// inside its edge when `borderWidth` is positive) with the symbol centred at
// `symbolSize` in `tint`.
struct RoundSymbolStyle {
  double side = 28;
  double symbolSize = 13;
  QColor fill;
  QColor border;
  double borderWidth = 0;
  QColor tint;
};

// A symbol-only round button; `label` is its tooltip and accessible name.
// The header's settings button and the toast's close button are plain ones.
class RoundSymbolButton : public QAbstractButton {
  Q_OBJECT

 public:
  RoundSymbolButton(const std::string& symbol, const std::string& label, const RoundSymbolStyle& style,
                    QWidget* parent = nullptr);
  void setSymbol(const std::string& symbol);
  const RoundSymbolStyle& roundStyle() const { return style_; }
  QSize sizeHint() const override;

 protected:
  void setRoundStyle(const RoundSymbolStyle& style);
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string symbol_;
  RoundSymbolStyle style_;
};

// A card's round 28 px action button: the symbol at 13 px, sky blue while
// `active`, else brighter while hovered; the circle behind it brightens on
// hover alone.
class IconButton final : public RoundSymbolButton {
  Q_OBJECT

 public:
  IconButton(const std::string& symbol, const std::string& label, QWidget* parent = nullptr);
  void setActive(bool active);
  bool isActive() const { return active_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void restyle();

  bool active_ = false;
  bool hovered_ = false;
};

}  // namespace velmoran::island
