#pragma once

#include <string>

namespace velmoran::intake {

// A failure of the event socket, on the server or the client side. It has no
// user-facing text: where it is shown (the receiver status) it appears as its
// case name, "system" followed by the error number in parentheses. The hook
// helper logs it by number (logNumber()).
struct UnixSocketError {
  enum class Code {
    system,            // a system call failed; errorNumber says why
    invalidPath,       // the path is unusable, or a file that is not our socket is in the way
    alreadyListening,  // another process listens on the path
    messageTooLarge,   // an outgoing line exceeds the line limit
  };
  Code code = Code::system;
  int errorNumber = 0;  // for system
  std::string detail;   // the failing call and path, for the log

  // "system(13)", "invalidPath", "alreadyListening", "messageTooLarge".
  std::string description() const;
  // The error number for system; 22 for invalidPath and
  // alreadyListening; 40 for messageTooLarge.
  int logNumber() const;
};

}  // namespace velmoran::intake
