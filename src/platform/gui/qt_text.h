#pragma once

#include <string_view>

#include <QtCore/QString>

namespace velmoran {

// Our texts are UTF-8 and not always NUL-terminated.
inline QString qtText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace velmoran
