// Checks the event socket's line framing against its definition: the line
// is every byte before the first newline, or all of them when the peer
// closes without one, and is refused when empty or longer than 262144
// bytes. The first input byte picks how the rest is cut into writes, so
// lines meet read boundaries everywhere; the rest goes through a real
// socketpair to the reader both sides of the socket use, and straight
// into the framing in the same pieces.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "intake/unix_socket_io.h"
#include "intake/unix_socket_limits.h"

namespace {

using velmoran::intake::LineFraming;

std::vector<std::string_view> piecesOf(std::string_view stream, std::uint8_t seed) {
  std::vector<std::string_view> pieces;
  std::size_t size = 1 + seed % 7;
  while (!stream.empty()) {
    const std::size_t take = std::min(size, stream.size());
    pieces.push_back(stream.substr(0, take));
    stream.remove_prefix(take);
    size = 1 + (size * (seed | 1) * 31 + 17) % 70000;  // small and large writes mixed
  }
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto pieces = piecesOf(stream, data[0]);

  const std::string_view body = stream.substr(0, stream.find('\n'));
  std::optional<std::string> want;
  if (!body.empty() && body.size() <= velmoran::intake::kMaxSocketMessageBytes) want = std::string(body);

  LineFraming framing;
  for (const auto piece : pieces) framing.add(piece);
  framing.end();
  const bool complete = framing.state() == LineFraming::State::Complete;
  if (complete != want.has_value() || (complete && framing.line() != *want)) std::abort();

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  std::thread writer([&] {
    for (const auto piece : pieces) {
      if (velmoran::writeAll(ends[1], piece) != 0) break;  // the reader stopped at the line's end
    }
    ::shutdown(ends[1], SHUT_WR);
  });
  const auto got = velmoran::intake::readLine(ends[0], std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ::close(ends[0]);
  writer.join();
  ::close(ends[1]);
  if (got != want) std::abort();
  return 0;
}
