#include "catalogs/background_codex_quota_reader.h"

#include <utility>

#include "catalogs/codex_usage_reader.h"
#include "platform/blocking_io.h"

namespace velmoran::catalogs {

void BackgroundCodexQuotaReader::read(double timeoutSeconds, Done done) {
  CodexAppServerConnection::Options options = connection_;
  options.timeoutSeconds = timeoutSeconds;
  BlockingIO::run(
      pool_, main_, [options = std::move(options)] { return CodexUsageReader::read(options); }, std::move(done));
}

}  // namespace velmoran::catalogs
