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

// A round 28 px symbol button for a card's row of actions: the symbol at
// 13 px, sky blue while `active`, else brighter while hovered; the circle
// behind it brightens on hover. `label` is its tooltip and accessible name.
class IconButton final : public QAbstractButton {
  Q_OBJECT

 public:
  IconButton(const std::string& symbol, const std::string& label, QWidget* parent = nullptr);
  void setSymbol(const std::string& symbol);
  void setActive(bool active);
  bool isActive() const { return active_; }
  QSize sizeHint() const override { return {28, 28}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  std::string symbol_;
  bool active_ = false;
  bool hovered_ = false;
};

}  // namespace velmoran::island
