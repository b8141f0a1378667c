/*
 * Sends HTTPS requests to the WorkBuddy web service and turns its JSON answers into a flag, an
 * identifier, task snapshots or events. A client comes from create, which checks the token and the
 * address; the public calls then go through perform, which sets up a fresh URL and libcurl handle,
 * sends one request and returns the body of a 2xx answer. The assistant calls unwrap that body
 * with envelopeData, while task and tasks read the object directly with parseObject. The first
 * step to fail ends the call and its error is handed up.
 */
#include "intake/workbuddy_api_client.h"

#include <curl/curl.h>
#include <utf8proc.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/canonical_json.h"
#include "platform/unicode_text.h"

namespace velmoran::intake {

namespace {

using Code = WorkBuddyAPIError::Code;

// Counted in UTF-8 bytes before percent-encoding, so the encoded segment can reach 480 characters.
constexpr std::size_t kMaxTaskIDBytes = 160;
constexpr std::int64_t kMaxPageSize = 100;

// Leaves remoteCode at 0; envelopeData builds the Remote error itself because that one carries the
// service's number.
Err<WorkBuddyAPIError> fail(Code code, std::string detail = {}) {
  return Err(WorkBuddyAPIError{code, 0, std::move(detail)});
}

// libcurl's global set-up runs once, on first use, and is never torn down:
// the process ends soon enough and helper mode never gets here.
bool curlReady() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failure is remembered too: later requests then end with Transport without trying the set-up
  // again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// unique_ptr calls its deleter only for a non-null pointer, so none of the three deleters needs a
// null check, and each early return in perform releases what it holds.
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// One part of a parsed address; none when it is absent.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  // libcurl allocates this text and it must go back through curl_free, hence the copy into a
  // string of our own. No flags are passed, so percent-encoding in the part is left as it is.
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The configured address, parsed, when it is one the client may talk to.
UrlHandle parseOrigin(const std::string& baseURL) {
  UrlHandle url(curl_url());
  // Without flags libcurl neither guesses nor adds a scheme, so a bare "example.com" is already
  // refused here.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, baseURL.c_str(), 0) != CURLUE_OK) return nullptr;
  if (urlPart(url.get(), CURLUPART_SCHEME) != "https") return nullptr;
  if (!urlPart(url.get(), CURLUPART_HOST)) return nullptr;
  // Credentials in the address would be sent alongside the token; a query or
  // fragment has no place in an origin.
  if (urlPart(url.get(), CURLUPART_USER) || urlPart(url.get(), CURLUPART_PASSWORD) ||
      urlPart(url.get(), CURLUPART_QUERY) || urlPart(url.get(), CURLUPART_FRAGMENT)) {
    return nullptr;
  }
  return url;
}

// libcurl calls this once per received chunk, with the string given as CURLOPT_WRITEDATA in
// context. A body of exactly kMaxResponseBytes is still accepted; one byte more ends the transfer,
// and perform then reports Transport and drops what had arrived.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto* body = static_cast<std::string*>(context);
  const std::size_t bytes = size * count;
  // Returning less than given makes libcurl stop with CURLE_WRITE_ERROR.
  if (body->size() + bytes > WorkBuddyAPIClient::kMaxResponseBytes) return 0;
  body->append(data, bytes);
  return bytes;
}

// Accepts letters, marks and numbers of any script. "-" and "_" are punctuation in Unicode, so
// they are let through by hand before the category is looked up.
bool isTaskIDScalar(utf8proc_int32_t scalar) {
  if (scalar == '-' || scalar == '_') return true;
  switch (utf8proc_category(scalar)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The identifier as one path segment, or none when it may not be one.
// ASCII letters, digits, "-" and "_" stay; the UTF-8 bytes of other letters
// and numbers are percent-encoded.
std::optional<std::string> taskPathSegment(std::string_view taskID) {
  // The whole identifier is checked before any of it is encoded. As "/", "." and "%" belong to no
  // accepted category, an identifier cannot add a path level, climb with ".." or bring its own
  // escapes.
  if (taskID.empty() || taskID.size() > kMaxTaskIDBytes) return std::nullopt;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(taskID.data());
  auto remaining = static_cast<utf8proc_ssize_t>(taskID.size());
  while (remaining > 0) {
    utf8proc_int32_t scalar = 0;
    // Gives the number of bytes the scalar took, or a negative value for malformed UTF-8; without
    // the check on used the loop could step backwards.
    const utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &scalar);
    if (used <= 0 || !isTaskIDScalar(scalar)) return std::nullopt;
    bytes += used;
    remaining -= used;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string segment;
  for (const char ch : taskID) {
    const auto c = static_cast<unsigned char>(ch);
    // Encoding works byte by byte: "é" is the bytes C3 A9 and becomes "%C3%A9". The cast to
    // unsigned char above matters, since a negative char would pass the comparison with 0x80 and
    // index kHex wrongly.
    if (c < 0x80) {
      segment += ch;
    } else {
      segment += '%';
      segment += kHex[c >> 4];
      segment += kHex[c & 0xF];
    }
  }
  return segment;
}

Result<nlohmann::json, WorkBuddyAPIError> parseObject(const std::string& body) {
  // The limits on values and depth apply during parsing, so a small body that would unfold into a
  // very large tree is refused as Decoding.
  auto value = CanonicalJson::parseBounded(
      body, {WorkBuddyAPIClient::kMaxResponseValues, CanonicalJson::kMaxDepth, std::nullopt});
  if (!value.ok()) return fail(Code::Decoding, value.error().description());
  // Callers look members up by key, which needs an object; a bare array or number at the top is
  // refused here.
  if (!value->is_object()) return fail(Code::Decoding, "body is not a JSON object");
  return std::move(value).value();
}

// The data of a { "code": 0, "data": ... } envelope; null when the service
// sent none. A non-zero code is the service's own error.
Result<nlohmann::json, WorkBuddyAPIError> envelopeData(const std::string& body) {
  auto object = parseObject(body);
  if (!object) return Err(object.error());
  const auto code = object->find("code");
  // The code must be a JSON integer: 0 passes, while "0" and 0.0 are Decoding errors.
  if (code == object->end() || !(code->is_number_integer())) return fail(Code::Decoding, "code");
  // nlohmann keeps non-negative integers as unsigned 64-bit values. One above INT64_MAX would
  // change its value in the signed conversion below: 18446744073709551615 would be reported as -1.
  if (code->is_number_unsigned() && code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(Code::Decoding, "code");
  }
  const std::int64_t value = code->get<std::int64_t>();
  if (value != 0) return Err(WorkBuddyAPIError{Code::Remote, value, {}});
  const auto data = object->find("data");
  // A missing "data" and an explicit null look the same to the caller, and each caller decides
  // what that means: localAssistantOnline takes it as offline, sendPermissionResponse as a
  // failure.
  if (data == object->end()) return nlohmann::json();
  return *data;
}

}  // namespace

// The detail is left out of this text, so a caller that logs must read that field separately. The
// return after the switch serves a value outside the enum.
std::string WorkBuddyAPIError::description() const {
  switch (code) {
    case Code::Remote: return "WorkBuddy API error " + std::to_string(remoteCode) + ".";
    case Code::InvalidToken: return "WorkBuddy access token is missing or invalid.";
    case Code::InvalidResponse: return "WorkBuddy returned an invalid response.";
    case Code::InsecureOrigin: return "WorkBuddy service address must be an https:// URL.";
    case Code::Transport: return "WorkBuddy service could not be reached.";
    case Code::Decoding: return "WorkBuddy returned data that could not be read.";
  }
  return "WorkBuddy returned an invalid response.";
}

Result<WorkBuddyAPIClient, WorkBuddyAPIError> WorkBuddyAPIClient::create(std::string accessToken,
                                                                         Settings settings) {
  // The token is later pasted into a header line, where a line break would start another header,
  // so it is checked before a client can exist.
  if (!UnicodeText::isSafeLabel(accessToken, kMaxTokenBytes)) return fail(Code::InvalidToken);
  // Only the outcome of the parse is used; the handle is dropped and perform parses the same
  // string again.
  if (!parseOrigin(settings.baseURL)) return fail(Code::InsecureOrigin);
  return WorkBuddyAPIClient(std::move(accessToken), std::move(settings));
}

// The path comes without a leading slash and, like the query, already encoded, since libcurl is
// not asked to encode it. A null body makes a request without one; a given body must stay alive
// until this returns.
Result<std::string, WorkBuddyAPIError> WorkBuddyAPIClient::perform(const char* method, std::string_view path,
                                                                   std::string_view query,
                                                                   const std::string* body) const {
  if (!curlReady()) return fail(Code::Transport, "libcurl could not be initialised");
  UrlHandle url = parseOrigin(settings_.baseURL);
  if (!url) return fail(Code::InsecureOrigin);
  // Joins a base path and the call's path with exactly one slash: "/base/" is cut to "/base" and
  // gives "/base/openapi/v2/tasks", while a bare "/" is cut to nothing and gives
  // "/openapi/v2/tasks".
  std::string fullPath = urlPart(url.get(), CURLUPART_PATH).value_or("/");
  while (!fullPath.empty() && fullPath.back() == '/') fullPath.pop_back();
  fullPath += '/';
  fullPath += path;
  if (curl_url_set(url.get(), CURLUPART_PATH, fullPath.c_str(), 0) != CURLUE_OK) {
    return fail(Code::InvalidResponse, "path");
  }
  if (!query.empty() && curl_url_set(url.get(), CURLUPART_QUERY, std::string(query).c_str(), 0) != CURLUE_OK) {
    return fail(Code::InvalidResponse, "query");
  }
  const auto address = urlPart(url.get(), CURLUPART_URL);
  if (!address) return fail(Code::InvalidResponse, "address");

  EasyHandle easy(curl_easy_init());
  if (!easy) return fail(Code::Transport, "no libcurl handle");
  CURL* h = easy.get();
  // Our copy of the header is wiped at once; libcurl keeps its own until the
  // request ends. Neither is ever logged (no CURLOPT_VERBOSE, no debug hook).
  std::string authorization = "Authorization: Bearer ";
  authorization += accessToken_;
  HeaderList headers(curl_slist_append(nullptr, authorization.c_str()));
  std::fill(authorization.begin(), authorization.end(), '\0');
  if (!headers) return fail(Code::Transport, "no memory for headers");
  curl_slist_append(headers.get(), "Accept: application/json");
  // With POSTFIELDS set, libcurl would otherwise announce the body as form data.
  if (body != nullptr) curl_slist_append(headers.get(), "Content-Type: application/json");

  std::string response;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, address->c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A 3xx answer therefore comes back as it is and fails the 2xx test below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole request, from name lookup to the last byte, and not just a silent stretch: 60
  // s is passed as 60000.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kRequestTimeout).count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  if (body != nullptr) {
    // libcurl keeps this pointer and does not copy the body. The explicit size spares it from
    // looking for a terminating zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);

  const CURLcode result = curl_easy_perform(h);
  if (result != CURLE_OK) {
    // libcurl's messages name the host and the TLS problem, never a header.
    return fail(Code::Transport, errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The body of an answer outside 200 to 299 is dropped unread, so an envelope code inside it does
  // not become a Remote error.
  if (status < 200 || status > 299) return fail(Code::InvalidResponse, "HTTP status " + std::to_string(status));
  return response;
}

Result<bool, WorkBuddyAPIError> WorkBuddyAPIClient::localAssistantOnline() const {
  const auto body = perform("GET", "openapi/v2/localassistant", {}, nullptr);
  if (!body) return Err(body.error());
  const auto data = envelopeData(*body);
  if (!data) return Err(data.error());
  if (data->is_null()) return false;
  if (!data->is_object()) return fail(Code::Decoding, "data");
  const auto online = data->find("online");
  if (online == data->end() || !online->is_boolean()) return fail(Code::Decoding, "online");
  return online->get<bool>();
}

Result<std::string, WorkBuddyAPIError> WorkBuddyAPIClient::sendPermissionResponse(
    std::string_view requestID, const std::map<std::string, WorkBuddyAnswer>& answers) const {
  // The message is built first, so refused answers cost no request; the builder's detail is passed
  // on under InvalidResponse.
  const auto message = WorkBuddyProjector::localAssistantPermissionResponse(requestID, answers);
  if (!message) return fail(Code::InvalidResponse, message.error().detail);
  const auto body = perform("POST", "openapi/v2/localassistant/message", {}, &*message);
  if (!body) return Err(body.error());
  const auto data = envelopeData(*body);
  if (!data) return Err(data.error());
  // Success here means having a message identifier, so an envelope with code 0 but no data still
  // counts as a failure.
  if (data->is_null()) return fail(Code::InvalidResponse, "no data");
  if (!data->is_object()) return fail(Code::Decoding, "data");
  const auto messageID = data->find("message_id");
  if (messageID == data->end() || !messageID->is_string()) return fail(Code::Decoding, "message_id");
  return messageID->get<std::string>();
}

Result<WorkBuddyTaskSnapshot, WorkBuddyAPIError> WorkBuddyAPIClient::task(std::string_view taskID) const {
  // An identifier that fails the check never reaches the URL.
  const auto segment = taskPathSegment(taskID);
  if (!segment) return fail(Code::InvalidResponse, "task identifier");
  const auto body = perform("GET", "openapi/v2/tasks/" + *segment, {}, nullptr);
  if (!body) return Err(body.error());
  const auto object = parseObject(*body);
  if (!object) return Err(object.error());
  auto snapshot = WorkBuddyTaskSnapshot::fromJson(*object);
  if (!snapshot) return fail(Code::Decoding, "task");
  return std::move(*snapshot);
}

Result<std::vector<WorkBuddyTaskSnapshot>, WorkBuddyAPIError> WorkBuddyAPIClient::tasks(std::int64_t page,
                                                                                       std::int64_t size) const {
  // Values out of range are moved to the nearest bound and not refused: page 0 with size 500 asks
  // for "page=1&size=100".
  const std::string query = "page=" + std::to_string(std::max<std::int64_t>(page, 1)) +
                            "&size=" + std::to_string(std::clamp<std::int64_t>(size, 1, kMaxPageSize));
  const auto body = perform("GET", "openapi/v2/tasks", query, nullptr);
  if (!body) return Err(body.error());
  const auto object = parseObject(*body);
  if (!object) return Err(object.error());
  const auto list = object->find("tasks");
  if (list == object->end() || !list->is_array()) return fail(Code::Decoding, "tasks");
  // A reference into object, which must outlive the loop; the array is not copied.
  const auto& elements = list->get_ref<const nlohmann::json::array_t&>();
  std::vector<WorkBuddyTaskSnapshot> snapshots;
  snapshots.reserve(elements.size());
  for (const auto& element : elements) {
    auto snapshot = WorkBuddyTaskSnapshot::fromJson(element);
    // One unreadable task fails the whole page, so a caller never takes a partial list for a full
    // one.
    if (!snapshot) return fail(Code::Decoding, "task");
    snapshots.push_back(std::move(*snapshot));
  }
  return snapshots;
}

// Keeps the order of the tasks and gives each projection the same now. Since snapshots can be
// skipped, a short or empty result does not show that the last page was reached.
Result<std::vector<ledger::NormalizedEvent>, WorkBuddyAPIError> WorkBuddyAPIClient::taskEvents(
    std::int64_t page, std::int64_t size, Instant now) const {
  const auto snapshots = tasks(page, size);
  if (!snapshots) return Err(snapshots.error());
  std::vector<ledger::NormalizedEvent> events;
  for (const auto& snapshot : *snapshots) {
    if (auto event = WorkBuddyProjector::projectTask(snapshot, now)) events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace velmoran::intake
