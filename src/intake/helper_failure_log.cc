/*
 * Writes and counts the JSON lines that record failed hook calls. append() checks its labels,
 * encodes the line, then opens and locks the log, confirms the path still names the locked file,
 * and either writes or rotates and tries again. readSummary() loads the log and its rotation, and
 * summarize() counts both through countLines(). Writers share no memory, just the files and the
 * lock on them.
 */
#include "intake/helper_failure_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "ledger/agent_event_validator.h"
#include "platform/canonical_json.h"
#include "platform/private_files.h"
#include "platform/unique_fd.h"
#include "platform/unicode_text.h"

namespace velmoran::intake {

namespace {

constexpr std::size_t kMaxProviderBytes = 32;
constexpr std::size_t kMaxFieldBytes = 64;
constexpr int kAttempts = 4;
constexpr double kSummaryWindowSeconds = 86400;

// Polls with a non-blocking flock about every millisecond, since a blocking one has no time limit.
// The deadline is tested after a try, so even 0 seconds gives one attempt.
bool lockWithin(int fd, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

std::optional<std::string> encodeLine(std::string_view provider, std::string_view hook, std::string_view code,
                                      Instant now) {
  nlohmann::json record{{"ts", now.millis},
                        {"provider", std::string(provider)},
                        {"hook", std::string(hook)},
                        {"code", std::string(code)}};
  auto line = CanonicalJson::write(record);
  if (!line) return std::nullopt;
  *line += '\n';
  return line;
}

void countLines(std::string_view bytes, double lowerMillis, double upperMillis,
                std::map<std::pair<std::string, std::string>, std::int64_t>& counts) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // With no newline left, npos makes substr take the whole rest, so an unfinished last line is
    // still tried and dropped if it does not parse.
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line.empty()) continue;
    const auto record = CanonicalJson::parse(line);
    if (!record || !record->is_object()) continue;
    const auto ts = record->find("ts");
    const auto provider = record->find("provider");
    const auto hook = record->find("hook");
    const auto code = record->find("code");
    if (ts == record->end() || !ts->is_number_integer() || provider == record->end() || !provider->is_string() ||
        hook == record->end() || !hook->is_string() || code == record->end() || !code->is_string()) {
      continue;
    }
    // is_number_integer() also accepts unsigned values; one above INT64_MAX would change when read
    // as int64, so it is skipped first.
    if (ts->is_number_unsigned() && ts->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    const auto millis = static_cast<double>(ts->get<std::int64_t>());
    if (millis < lowerMillis || millis > upperMillis) continue;
    const auto& providerText = provider->get_ref<const std::string&>();
    const auto& codeText = code->get_ref<const std::string&>();
    // Checked again on reading, because the file may hold lines that append() did not write.
    if (!ledger::AgentEventValidator::isSupportedProvider(providerText) || !UnicodeText::isSafeLabel(codeText, kMaxFieldBytes)) continue;
    // The hook is not part of the key: the same code from two hooks of one provider adds up to 2.
    ++counts[{providerText, codeText}];
  }
}

}  // namespace

bool HelperFailureLog::append(std::string_view provider, std::string_view hook, std::string_view code,
                              const std::string& logPath, Instant now) {
  if (!UnicodeText::isSafeLabel(provider, kMaxProviderBytes) || !UnicodeText::isSafeLabel(hook, kMaxFieldBytes) ||
      !UnicodeText::isSafeLabel(code, kMaxFieldBytes)) {
    return false;
  }
  const auto line = encodeLine(provider, hook, code, now);
  if (!line) return false;
  const std::string rotation = rotationPath(logPath);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // O_NOFOLLOW: a link planted at the path must not redirect our writes.
    // The descriptor, and with it the lock, closes on every way out.
    const UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_NONBLOCK | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // O_NONBLOCK makes opening a FIFO without a reader fail here instead of hanging the helper.
    if (log.get() < 0) return false;
    if (!lockWithin(log.get(), kLockWaitSeconds)) return false;
    struct stat opened{};
    struct stat current{};
    // fstat describes the file we locked, lstat what the path names now; the lock protects the log
    // only if they are the same file.
    if (::fstat(log.get(), &opened) != 0 || ::lstat(logPath.c_str(), &current) != 0) return false;
    if (!S_ISREG(opened.st_mode)) return false;
    // Another writer rotated the log between our open and our lock.
    if (opened.st_dev != current.st_dev || opened.st_ino != current.st_ino) continue;
    // The mode given to open() applies just to a file it creates; this also narrows an existing
    // one.
    if (::fchmod(log.get(), 0600) != 0) return false;
    const auto size = static_cast<std::size_t>(opened.st_size);
    if (size > kMaxFileBytes) return false;
    // The limit includes the new line: at 262100 bytes a 44-byte line still fits (262144), a
    // 45-byte one rotates first.
    if (size + line->size() <= kMaxFileBytes) return writeAll(log.get(), *line) == 0;
    // Replaces an older rotation. The next pass creates a fresh log, and writers that were waiting
    // on the old file's lock find a different inode at the path and reopen.
    if (::rename(logPath.c_str(), rotation.c_str()) != 0) return false;
  }
  return false;
}

std::int32_t HelperFailureLog::socketErrorCode(const UnixSocketError& error) {
  return error.logNumber();
}

HelperFailureSummary HelperFailureLog::readSummary(const std::string& logPath, Instant now) {
  // Missing, oversized or unreadable: nothing to count in that file.
  auto log = PrivateFiles::read(logPath, kMaxFileBytes);
  auto rotation = PrivateFiles::read(rotationPath(logPath), kMaxFileBytes);
  return summarize(log.ok() ? std::string_view(*log) : std::string_view(),
                   rotation.ok() ? std::string_view(*rotation) : std::string_view(), now);
}

HelperFailureSummary HelperFailureLog::summarize(std::string_view log, std::string_view rotation, Instant now) {
  const double upper = static_cast<double>(now.millis);
  // A day is 86,400,000 ms, so now = 100,000,000 gives a lower bound of 13,600,000.
  const double lower = upper - kSummaryWindowSeconds * 1000.0;
  // std::map orders the keys by provider, then code, in byte order.
  std::map<std::pair<std::string, std::string>, std::int64_t> counts;
  countLines(log, lower, upper, counts);
  // Added into the same map, so failures split by a rotation come out as one entry.
  countLines(rotation, lower, upper, counts);
  HelperFailureSummary summary;
  for (auto& [key, count] : counts) summary.entries.push_back({key.first, key.second, count});
  return summary;
}

}  // namespace velmoran::intake
