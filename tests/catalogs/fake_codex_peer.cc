// A stand-in for `codex app-server --listen stdio://` that the catalog tests
// install as "codex" on the process PATH of a temporary home. It logs its
// arguments, its environment and every line it receives to
// $HOME/fake-codex/log (after its own pid) and acts out $HOME/fake-codex/script, one command a
// line:
//   expect              read one line from stdin (logged)
//   send TEXT           write TEXT and a newline
//   sendraw TEXT        write TEXT without a newline
//   sendbig N           write {"id":1,"result":{"x":"<N bytes>"}} and a newline
//   sendobjects N       write {"id":1,"result":{"x":[{},{},... N times]}} and a newline
//   sendmixed B N       write {"id":1,"result":{"v":"<B bytes>","x":[{},... N times]}} and a newline
//   close               close stdout
//   exit CODE           exit at once
//   ignore-term         ignore SIGTERM from here on
//   grandchild          fork a child that ignores SIGTERM and sleeps; log its pid
//   hang                sleep until killed
// After the script it reads stdin to its end (logging lines) and exits 0.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

extern char** environ;

namespace {

std::ofstream logFile;

void logLine(const std::string& line) {
  logFile << line << '\n';
  logFile.flush();
}

bool readLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  logLine("recv " + line);
  return true;
}

void writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* home = std::getenv("HOME");
  if (!home) return 90;
  const std::string dir = std::string(home) + "/fake-codex";
  logFile.open(dir + "/log", std::ios::app);
  logLine("pid " + std::to_string(::getpid()));
  for (int i = 0; i < argc; ++i) logLine(std::string("argv ") + argv[i]);
  for (char** e = environ; *e; ++e) logLine(std::string("env ") + *e);

  std::ifstream script(dir + "/script");
  std::string command;
  while (std::getline(script, command)) {
    const auto space = command.find(' ');
    const std::string verb = command.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : command.substr(space + 1);
    if (verb == "expect") {
      if (!readLine()) return 0;
    } else if (verb == "send") {
      writeAll(rest + "\n");
    } else if (verb == "sendraw") {
      writeAll(rest);
    } else if (verb == "sendbig") {
      const std::size_t size = std::stoull(rest);
      std::string line = "{\"id\":1,\"result\":{\"x\":\"";
      line.append(size, 'x');
      line += "\"}}\n";
      writeAll(line);
    } else if (verb == "sendobjects" || verb == "sendmixed") {
      const bool mixed = verb == "sendmixed";
      const std::size_t count = std::stoull(mixed ? rest.substr(rest.find(' ') + 1) : rest);
      std::string line = "{\"id\":1,\"result\":{";
      if (mixed) line += "\"v\":\"" + std::string(std::stoull(rest), 'x') + "\",";
      line += "\"x\":[{}";
      line.reserve(line.size() + 3 * count + 8);
      for (std::size_t i = 1; i < count; ++i) line += ",{}";
      line += "]}}\n";
      writeAll(line);
    } else if (verb == "close") {
      ::close(STDOUT_FILENO);
    } else if (verb == "exit") {
      return std::atoi(rest.c_str());
    } else if (verb == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (verb == "grandchild") {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::signal(SIGTERM, SIG_IGN);
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        for (;;) ::pause();
      }
      logLine("grandchild " + std::to_string(pid));
    } else if (verb == "hang") {
      for (;;) ::pause();
    }
  }
  while (readLine()) {
  }
  return 0;
}
