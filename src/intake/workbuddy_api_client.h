#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "intake/workbuddy_projector.h"
#include "intake/workbuddy_task_snapshot.h"
#include "ledger/normalized_event.h"
#include "platform/canonical_json.h"
#include "platform/instant.h"
#include "platform/result.h"

namespace velmoran::intake {

// Why a WorkBuddy web-service call failed. Descriptions are English and
// shown as they are; `detail` is for the log and never holds the token.
struct WorkBuddyAPIError {
  enum class Code {
    Remote,           // the service answered with a non-zero code
    InvalidToken,     // the token given is empty, too long or has a control character
    InvalidResponse,  // not 2xx, missing data, or an argument the request cannot carry
    InsecureOrigin,   // the service address is not an https:// URL
    Transport,        // no answer: connection, TLS verification, time-out
    Decoding,         // the body is not the expected JSON
  };
  Code code = Code::InvalidResponse;
  std::int64_t remoteCode = 0;  // for Remote
  std::string detail;

  std::string description() const;
};

// An HTTPS JSON client of the WorkBuddy web service: whether the user's local
// assistant is online, sending it a permission response, and reading tasks.
// The caller supplies the access token; nothing is stored. Each call is one
// blocking request (at most 60 s) with no state kept between calls, so call
// it off the main thread; calls on different threads may overlap.
// Only https:// is spoken and the server's certificate is always verified;
// redirects are not followed, so the token goes to the configured origin only.
// The process must ignore SIGPIPE, as main() does: libcurl is told not to
// touch signals because other threads run beside it.
class WorkBuddyAPIClient {
 public:
  struct Settings {
    // The service's origin, optionally with a base path: "https://host[:port][/base]".
    std::string baseURL;
    // PEM file of the authorities to trust in place of the system's; empty
    // uses the system store.
    std::string caFile;
  };

  // Fails with InvalidToken unless the token is 1 to 8192 bytes without a
  // control character, and with InsecureOrigin unless baseURL is https://
  // with a host and no credentials, query or fragment.
  [[nodiscard]] static Result<WorkBuddyAPIClient, WorkBuddyAPIError> create(std::string accessToken,
                                                                           Settings settings);

  // GET openapi/v2/localassistant: true only when the service reports online.
  [[nodiscard]] Result<bool, WorkBuddyAPIError> localAssistantOnline() const;
  // POST openapi/v2/localassistant/message with the permission response;
  // the message identifier. An answer the builder refuses fails before any
  // request.
  [[nodiscard]] Result<std::string, WorkBuddyAPIError> sendPermissionResponse(
      std::string_view requestID, const std::map<std::string, WorkBuddyAnswer>& answers) const;
  // GET openapi/v2/tasks/<id>. The identifier must be 1 to 160 bytes of
  // letters, marks, numbers, "-" and "_"; otherwise fails before any request.
  [[nodiscard]] Result<WorkBuddyTaskSnapshot, WorkBuddyAPIError> task(std::string_view taskID) const;
  // GET openapi/v2/tasks?page=&size=; page at least 1, size clamped to 1..100.
  [[nodiscard]] Result<std::vector<WorkBuddyTaskSnapshot>, WorkBuddyAPIError> tasks(std::int64_t page = 1,
                                                                                   std::int64_t size = 20) const;

  // As tasks(), each snapshot projected by WorkBuddyProjector::projectTask;
  // snapshots that give no event are skipped.
  [[nodiscard]] Result<std::vector<ledger::NormalizedEvent>, WorkBuddyAPIError> taskEvents(std::int64_t page,
                                                                                        std::int64_t size,
                                                                                        Instant now) const;

  static constexpr std::size_t kMaxTokenBytes = 8192;
  static constexpr std::chrono::seconds kRequestTimeout{60};
  // Larger answers are refused rather than held in memory.
  static constexpr std::size_t kMaxResponseBytes = 8 * 1024 * 1024;
  // An answer of more values is refused before it is built: with its bytes
  // the largest answer builds at most 64 MiB (CanonicalJson::valueBudgetFor,
  // 305,834 values), where a full answer of empty objects would build some
  // 215 MiB. The client reads four fields of each of at most 100 tasks.
  static constexpr std::uint64_t kMaxResponseValues = CanonicalJson::valueBudgetFor(kMaxResponseBytes);

 private:
  WorkBuddyAPIClient(std::string accessToken, Settings settings)
      : accessToken_(std::move(accessToken)), settings_(std::move(settings)) {}

  Result<std::string, WorkBuddyAPIError> perform(const char* method, std::string_view path, std::string_view query,
                                                 const std::string* body) const;

  std::string accessToken_;
  Settings settings_;
};

}  // namespace velmoran::intake
