#pragma once

#include <QtWidgets/QMenu>

namespace velmoran::island {

// A context menu in the island's look: a dark rounded panel with a faint
// edge, the island's type, a tinted row under the pointer, and actions
// marked as failures (quitting) in the failure colour. Every island context
// menu is one of these. Main thread (GUI).
class IslandMenu final : public QMenu {
  Q_OBJECT

 public:
  explicit IslandMenu(QWidget* parent = nullptr);
  // Draws `action` in the failure colour.
  static void markAsFailure(QAction& action);
  static bool isFailure(const QAction& action);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velmoran::island
