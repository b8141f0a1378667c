#include "intake/unix_socket_error.h"

namespace velmoran::intake {

std::string UnixSocketError::description() const {
  switch (code) {
    case Code::system: return "system(" + std::to_string(errorNumber) + ")";
    case Code::invalidPath: return "invalidPath";
    case Code::alreadyListening: return "alreadyListening";
    case Code::messageTooLarge: return "messageTooLarge";
  }
  return "system(" + std::to_string(errorNumber) + ")";
}

int UnixSocketError::logNumber() const {
  // The failure log's numbers for our own cases are fixed values that its
  // readers know, not this platform's errno values (EMSGSIZE is 90 here).
  switch (code) {
    case Code::system: return errorNumber;
    case Code::invalidPath:
    case Code::alreadyListening: return 22;
    case Code::messageTooLarge: return 40;
  }
  return 5;
}

}  // namespace velmoran::intake
