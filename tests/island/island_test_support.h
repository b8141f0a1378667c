#pragma once

#include <string>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>

#include "ledger/agent_session.h"

namespace velmoran::island_test_support {

// Renders `widget` at its current size into an image of that many logical
// pixels at `ratio` device pixels each, on the island's near-black backdrop.
inline QImage render(QWidget& widget, double ratio) {
  widget.ensurePolished();
  if (QLayout* layout = widget.layout()) layout->activate();
  const QSize logical = widget.size();
  QImage image(QSize(static_cast<int>(logical.width() * ratio), static_cast<int>(logical.height() * ratio)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(QColor(0x08, 0x0B, 0x12));
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Lets the views catch up with the store: they refresh once per store
// operation from the event loop, and replaced buttons go at its next turn.
inline void settle() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Saves a render under the build tree's renders folder so a person can look
// at it; returns the file's path.
inline std::string save(const QImage& image, const std::string& name) {
  const QString folder = QStringLiteral(VELMORAN_RENDER_DIR);
  QDir().mkpath(folder);
  const QString path = folder + QLatin1Char('/') + QString::fromStdString(name) + QStringLiteral(".png");
  image.save(path);
  return path.toStdString();
}

// Renders at both ratios, saves them as <name>@1x and @2x and returns the 2x one.
inline QImage renderBoth(QWidget& widget, const std::string& name) {
  const QImage one = render(widget, 1);
  save(one, name + "@1x");
  const QImage two = render(widget, 2);
  save(two, name + "@2x");
  EXPECT_EQ(two.size(), one.size() * 2);
  return two;
}

// The child of `parent` with an object name; a test failure when there is none.
template <typename T>
T* child(QWidget& parent, const char* name) {
  T* found = parent.findChild<T*>(QString::fromUtf8(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// The colour at a logical point of a render.
inline QColor pixel(const QImage& image, double x, double y) {
  const double ratio = image.devicePixelRatio();
  return image.pixelColor(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
}

// Whether two colours agree within `tolerance` per channel.
inline bool near(const QColor& a, const QColor& b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

inline ledger::AgentSession session(std::string provider, std::string id, ledger::AgentSessionState state,
                                    std::string title) {
  ledger::AgentSession made;
  made.provider = std::move(provider);
  made.sessionID = std::move(id);
  made.state = state;
  made.title = std::move(title);
  made.firstSeenAt = Instant::fromMillis(1'740'800'000'000);
  made.lastActivityAt = Instant::fromMillis(1'740'816'930'000);
  made.revision = 1;
  return made;
}

}  // namespace velmoran::island_test_support
