// Feeds arbitrary bytes to the event line decoder, as the socket server does
// with whatever a peer writes. Whatever decodes must validate without
// crashing and survive encode, decode, encode unchanged: the ledger stores the
// encoded form and replays it later.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ledger/agent_event_validator.h"
#include "ledger/normalized_event.h"

using velmoran::ledger::AgentEventValidator;
using velmoran::ledger::NormalizedEvent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto event = NormalizedEvent::decode(input);
  if (!event.ok()) {
    (void)event.error().description();
    return 0;
  }
  (void)AgentEventValidator::validate(event.value());

  const auto encoded = event->encoded();
  // Decoded text is always valid UTF-8 and a decoded time always fits the
  // wire form, so a decoded event must encode.
  if (!encoded) std::abort();
  const auto again = NormalizedEvent::decode(*encoded);
  if (!again.ok() || !(again.value() == event.value())) std::abort();
  const auto reencoded = again->encoded();
  if (!reencoded || *reencoded != *encoded) std::abort();
  return 0;
}
