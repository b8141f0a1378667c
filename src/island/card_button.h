#pragma once

#include <string>

#include <QtGui/QColor>
#include <QtWidgets/QAbstractButton>

namespace velmoran::island {

// How a plain card button looks: an optional symbol and an optional title
// side by side on an optional rounded or capsule background, each with a
// resting and a hovered colour. Nothing is drawn for a transparent colour.
struct CardButtonStyle {
  std::string symbol;  // empty: none
  double symbolSize = 12.5;
  double titleSize = 11.5;
  QFont::Weight titleWeight = QFont::DemiBold;
  bool monospace = false;
  double spacing = 3;
  QColor content;
  QColor hoveredContent;  // invalid: as at rest
  QColor fill = Qt::transparent;
  QColor hoveredFill;  // invalid: as at rest
  QColor border = Qt::transparent;
  double borderWidth = 0;
  double radius = -1;  // -1: capsule
  double paddingX = 0;
  double paddingY = 0;
  QSize fixedSize;    // invalid: from the content
  // Content from the leading edge, the title wrapping over lines (a
  // full-width row), instead of one centred line.
  bool leading = false;
};

// The island's plain buttons that are neither the text buttons nor the
// round icon buttons: a card's read-aloud, columns, ignore and failure
// buttons, the interaction's choices and the retry strip's ignore. Brightens
// while the pointer is over it; a click emits clicked(); the title is plain text.
// Main thread (GUI).
class CardButton final : public QAbstractButton {
  Q_OBJECT

 public:
  CardButton(const CardButtonStyle& style, const std::string& title, QWidget* parent = nullptr);
  // The same look as a chip that only shows its title (a badge, a status or
  // tool chip): no clicks, no focus, no hand cursor.
  static CardButton* chip(const CardButtonStyle& style, const std::string& title, const char* objectName,
                          QWidget* parent);
  void setStyle(const CardButtonStyle& style);
  void setTitle(const std::string& title);
  const CardButtonStyle& buttonStyle() const { return style_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return style_.leading; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont titleFont() const;
  CardButtonStyle style_;
};

}  // namespace velmoran::island
