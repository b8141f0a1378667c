#include "intake/unix_socket_error.h"

#include <cerrno>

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
  switch (code) {
    case Code::system: return errorNumber;
    case Code::invalidPath:
    case Code::alreadyListening: return EINVAL;
    case Code::messageTooLarge: return EMSGSIZE;
  }
  return EIO;
}

}  // namespace velmoran::intake
