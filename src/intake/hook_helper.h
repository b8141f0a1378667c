#pragma once

#include <string_view>

#include "platform/app_paths.h"

namespace velmoran {
class Clock;
}

namespace velmoran::intake {

// The short-lived hook helper: one run reads one hook call's JSON from
// standard input, projects it into an event, delivers it over the event
// socket and writes what the agent expects on standard output. It never
// writes to standard error and never fails visibly: every failure is one
// line in the helper failure log and, outside a Codex permission request,
// the agent still gets its acknowledgement. Single-threaded; it waits only
// for a permission reply (at most 110 s). It builds no Qt object and opens
// no database, so it starts in a few milliseconds.
struct HookHelper {
  // What a run talks to; borrowed for the run.
  struct Environment {
    int input = 0;
    int output = 1;
    AppPaths paths;
    const Clock& clock;

    // Standard input and output, the user's home, the system clock.
    static Environment current();
  };

  // Points any of descriptors 0, 1 and 2 that is closed at /dev/null, so a
  // socket or the log opened later can never take their place and receive
  // what is meant for standard output.
  static void guardStandardDescriptors();

  // One hook call of "codex", "workbuddy", "antigravity" or "deepseek".
  static void runHook(std::string_view provider, const Environment& environment);

  // A WorkBuddy permission request or task document, delivered without
  // waiting for a reply; writes nothing on standard output.
  static void runWorkBuddyFixture(const Environment& environment);

  // The bytes the agent expects after a hook call of `provider` whose raw
  // input (cut at the limit) is `input`; empty when it expects nothing.
  static std::string_view acknowledgement(std::string_view provider, std::string_view input);
  // True only for the two replies the application sends to a permission
  // request (allow, or deny with its message). Anything else arriving on
  // the socket is not trusted as a decision.
  static bool isPermissionReply(std::string_view reply);
};

}  // namespace velmoran::intake
