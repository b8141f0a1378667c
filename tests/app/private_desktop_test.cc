// The test's private display is its own, whatever other servers on the
// machine hold: one in another root (a chroot beside other work) shares
// the machine's abstract sockets but not its /tmp, so the display number
// free of lock files here may be that server's.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/desktop_session.h"

namespace velmoran {
namespace {

// Listens on the abstract socket of display `number`, as another root's X
// server does, with no lock file or socket file of it in this /tmp.
class AbstractDisplaySocket {
 public:
  explicit AbstractDisplaySocket(int number) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    const std::string name = std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(number);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    held_ = fd_ >= 0 &&
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0 &&
            ::listen(fd_, 8) == 0;
  }
  ~AbstractDisplaySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  AbstractDisplaySocket(const AbstractDisplaySocket&) = delete;
  AbstractDisplaySocket& operator=(const AbstractDisplaySocket&) = delete;

  bool held() const { return held_; }
  // Whether a client has come to it.
  bool reached() const {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    ::close(client);
    return true;
  }

 private:
  int fd_;
  bool held_ = false;
};

// The lowest display number with no lock file here: the one a server
// choosing by lock files would take.
int lowestWithoutLockFile(int from) {
  int number = from;
  while (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) ++number;
  return number;
}

TEST(PrivateDesktopTest, ADisplayNumberAnotherServerHoldsOnItsAbstractSocketAloneIsNotTaken) {
  // Another test may take a number meanwhile: the next one free then.
  std::unique_ptr<AbstractDisplaySocket> other;
  int held = -1;
  for (int number = lowestWithoutLockFile(0); number < 1000 && held < 0; number = lowestWithoutLockFile(number + 1)) {
    other = std::make_unique<AbstractDisplaySocket>(number);
    if (other->held()) held = number;
  }
  ASSERT_GE(held, 0) << "no display number could be held";
  ASSERT_FALSE(std::filesystem::exists("/tmp/.X" + std::to_string(held) + "-lock"));

  desktop_session::PrivateDesktop desktop({.bus = false, .display = true, .notificationDaemon = false});
  ASSERT_TRUE(desktop.ok()) << desktop.error;
  EXPECT_NE(desktop.display, ":" + std::to_string(held));
  // A client of the test's display reaches the test's server.
  xcb_connection_t* client = xcb_connect(desktop.display.c_str(), nullptr);
  EXPECT_EQ(xcb_connection_has_error(client), 0) << desktop.display;
  xcb_disconnect(client);
  EXPECT_FALSE(other->reached()) << "a client of " << desktop.display << " reached the other server";
}

}  // namespace
}  // namespace velmoran
