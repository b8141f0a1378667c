#include "intake/unix_socket_error.h"

namespace velmoran::intake {

std::string UnixSocketError::description() const {
  switch (code) {
    case Code::System: return "system(" + std::to_string(errorNumber) + ")";
    case Code::InvalidPath: return "invalidPath";
    case Code::AlreadyListening: return "alreadyListening";
    case Code::MessageTooLarge: return "messageTooLarge";
  }
  return "system(" + std::to_string(errorNumber) + ")";
}

int UnixSocketError::logNumber() const {
  // The failure log's numbers for our own cases are fixed values that its
  // readers know, not this platform's errno values (EMSGSIZE is 90 here).
  switch (code) {
    case Code::System: return errorNumber;
    case Code::InvalidPath:
    case Code::AlreadyListening: return 22;
    case Code::MessageTooLarge: return 40;
  }
  return 5;
}

}  // namespace velmoran::intake
