#include "catalogs/background_codex_quota_reader.h"

#include <utility>

#include "catalogs/codex_usage_reader.h"
#include "platform/blocking_io.h"

namespace velmoran::catalogs {

void BackgroundCodexQuotaReader::read(double timeoutSeconds, Done done) {
  CodexAppServerConnection::Options options = connection_;
  options.timeoutSeconds = timeoutSeconds;
  BlockingIO::run(
      pool_, main_,
      [options = std::move(options), inFlight = inFlight_] {
        CodexAppServerConnection* running = nullptr;
        // Under the lock a connection is either listed, and stop() may end
        // it, or not yet or no longer, and stop() leaves it alone.
        return CodexUsageReader::read(options, [&running, &inFlight](CodexAppServerConnection* connection) {
          std::lock_guard lock(inFlight->mutex);
          if (connection == nullptr) {
            inFlight->connections.erase(running);
            return;
          }
          running = connection;
          inFlight->connections.insert(connection);
          if (inFlight->stopped) connection->stop();
        });
      },
      std::move(done));
}

void BackgroundCodexQuotaReader::stop() {
  std::lock_guard lock(inFlight_->mutex);
  inFlight_->stopped = true;
  for (CodexAppServerConnection* connection : inFlight_->connections) connection->stop();
}

}  // namespace velmoran::catalogs
