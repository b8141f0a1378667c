#pragma once

#include <utility>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QRect>
#include <QtWidgets/QWidget>

// Offscreen window tests' wait for a layout to come to rest.
namespace velmoran::settled_layout {

// Lets `view`'s layouts settle: each level of nested layouts takes its
// own turn of posted events, and a wrapping line or a part moved to
// another layout may take a second pass, so turns are handed out until
// the geometry of every part of `view` has stayed the same for a few of
// them.
inline void layOut(QWidget& view) {
  const auto geometry = [&view] {
    std::vector<QRect> boxes;
    for (const QWidget* part : view.findChildren<QWidget*>()) {
      boxes.push_back(QRect(part->mapTo(&view, QPoint()), part->size()));
    }
    return boxes;
  };
  auto last = geometry();
  for (int still = 0, turns = 0; still < 3 && turns < 100; ++turns) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto now = geometry();
    still = now == last ? still + 1 : 0;
    last = std::move(now);
  }
}

}  // namespace velmoran::settled_layout
