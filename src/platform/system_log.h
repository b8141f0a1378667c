#pragma once

#include <string_view>

namespace velmoran {

// The desktop's system log (syslog, which the journal collects). For the few
// failures the user may need to find after the fact; any thread.
struct SystemLog {
  // One error line; the text is an argument, never a format.
  static void error(std::string_view line);
  // One line of what the application chose, for whoever wonders later.
  static void notice(std::string_view line);
};

}  // namespace velmoran
