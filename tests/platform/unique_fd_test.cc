#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace velmoran {
namespace {

std::string readAvailable(int fd) {
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

TEST(WriteAllTest, WritesEverythingToPipesAndSockets) {
  const std::string bytes(200'000, 'x');  // more than a pipe or socket buffer takes at once

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd pipeRead(p[0]), pipeWrite(p[1]);
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  UniqueFd sockA(s[0]), sockB(s[1]);

  for (auto [writer, reader] : {std::pair{&pipeWrite, &pipeRead}, std::pair{&sockA, &sockB}}) {
    std::string got;
    int err = -1;
    {
      // A child writes while this process reads, so a full buffer never blocks both.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) _exit(writeAll(writer->get(), bytes) == 0 ? 0 : 1);
      writer->reset();
      got = readAvailable(reader->get());
      int status = 0;
      ::waitpid(child, &status, 0);
      err = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got, bytes);
  }
}

TEST(WriteAllTest, AClosedSocketPeerGivesEpipeNotASignal) {
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  UniqueFd mine(s[0]);
  ::close(s[1]);
  // SIGPIPE keeps its default action here: a signal would end the test.
  EXPECT_EQ(writeAll(mine.get(), "line\n"), EPIPE);
}

TEST(UniqueFdTest, MovingHandsOverAndClosesExactlyOnce) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd readEnd(p[0]);
  UniqueFd writeEnd(p[1]);
  UniqueFd moved(std::move(writeEnd));
  EXPECT_FALSE(writeEnd.valid());
  EXPECT_EQ(moved.get(), p[1]);
  EXPECT_EQ(moved.closeChecked(), 0);
  EXPECT_FALSE(moved.valid());
  EXPECT_EQ(::fcntl(p[1], F_GETFD), -1);
  char c;
  EXPECT_EQ(::read(readEnd.get(), &c, 1), 0);  // the only writer is gone
}

}  // namespace
}  // namespace velmoran
