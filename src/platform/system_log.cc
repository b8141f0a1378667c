/*
 * Passes each line to syslog with its length, so a view needs no terminating NUL; the severity
 * differs.
 */
#include "platform/system_log.h"

#include <syslog.h>

namespace velmoran {

void SystemLog::error(std::string_view line) {
  ::syslog(LOG_USER | LOG_ERR, "%.*s", static_cast<int>(line.size()), line.data());
}

void SystemLog::notice(std::string_view line) {
  ::syslog(LOG_USER | LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace velmoran
