#pragma once

#include <string>

namespace velmoran::intake {

// A failure of the event socket, on the server or the client side. It has no
// user-facing text: where it is shown (the receiver status) it appears as the
// code's name in camelCase, "system" followed by the error number in
// parentheses. The hook helper logs it by number (logNumber()).
struct UnixSocketError {
  enum class Code {
    System,            // a system call failed; errorNumber says why
    InvalidPath,       // the path is unusable, or a file that is not our socket is in the way
    AlreadyListening,  // another process listens on the path
    MessageTooLarge,   // an outgoing line exceeds the line limit
  };
  Code code = Code::System;
  int errorNumber = 0;  // for System
  std::string detail;   // the failing call and path, for the log

  // "system(13)", "invalidPath", "alreadyListening", "messageTooLarge".
  std::string description() const;
  // The error number for System; 22 for InvalidPath and
  // AlreadyListening; 40 for MessageTooLarge.
  int logNumber() const;
};

}  // namespace velmoran::intake
