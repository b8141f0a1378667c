#pragma once

#include <string_view>

#include <QtWidgets/QLabel>

namespace velmoran::island {

// A label for text that may come from outside: always plain text, so markup
// shows as typed. The island's one-line and wrapped labels build on it.
// Main thread (GUI).
class PlainLabel : public QLabel {
  Q_OBJECT

 public:
  explicit PlainLabel(QWidget* parent = nullptr);
  void setText(std::string_view text);
  void setColor(const QColor& color);
};

// `text` as a tooltip that shows it as typed: Qt reads a tooltip that looks
// like markup as markup, so such a text is escaped into a paragraph.
QString plainToolTip(std::string_view text);

}  // namespace velmoran::island
