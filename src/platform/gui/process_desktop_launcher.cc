/*
 * Starts one child process per request and turns its end into a single callback. openUrl and
 * launchApplication both go through run, which resolves the tool, starts it and ties its exit, a
 * failed start and a timeout to one shared answer. Whichever comes first uses the answer up, and
 * the others find it empty.
 */
#include "platform/gui/process_desktop_launcher.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>

#include <unistd.h>

#include <memory>

namespace velmoran {

ProcessDesktopLauncher::ProcessDesktopLauncher(QObject* parent) : QObject(parent) {}

void ProcessDesktopLauncher::openUrl(const std::string& url, std::function<void(bool opened)> done) {
  // The error text stops here: the caller learns only whether there was one.
  run(QStringLiteral("xdg-open"), {QString::fromStdString(url)},
      [done = std::move(done)](std::optional<std::string> error) { done(!error); });
}

std::vector<std::string> ProcessDesktopLauncher::installedApplications(const std::vector<std::string>& desktopIds) const {
  std::vector<std::string> found;
  for (const auto& id : desktopIds) {
    // An id with no match is skipped, so the result can be shorter than the input and its indexes
    // need not line up.
    const QString path = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, QString::fromStdString(id));
    if (!path.isEmpty()) found.push_back(path.toStdString());
  }
  return found;
}

void ProcessDesktopLauncher::launchApplication(const std::string& desktopEntryPath, Done done) {
  run(QStringLiteral("gio"), {QStringLiteral("launch"), QString::fromStdString(desktopEntryPath)}, std::move(done));
}

void ProcessDesktopLauncher::run(const QString& program, const QStringList& arguments, Done done) {
  const QString executable = QStandardPaths::findExecutable(program);
  if (executable.isEmpty()) {
    // Answered from the event loop, so the callback does not run before run() has returned.
    QTimer::singleShot(0, this, [done = std::move(done), program] {
      done("没有找到 " + program.toStdString() + " 命令");
    });
    return;
  }
  auto* process = new QProcess(this);
  process->setProgram(executable);
  process->setArguments(arguments);
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  process->setStandardInputFile(QProcess::nullDevice());
  // Its own process group: a signal to ours never reaches the opened tool.
  process->setChildProcessModifier([] { ::setpgid(0, 0); });
  // The connections below hold copies of finish; through the shared pointer, emptying the answer
  // in one empties it in all.
  auto answer = std::make_shared<Done>(std::move(done));
  const auto finish = [process, answer](std::optional<std::string> error) {
    if (!*answer) return;
    // Taken out and cleared before the call, so that anything the reply sets off finds the answer
    // already used.
    const Done reply = std::move(*answer);
    *answer = nullptr;
    process->deleteLater();
    reply(std::move(error));
  };
  connect(process, &QProcess::finished, this, [process, finish](int code, QProcess::ExitStatus status) {
    // A crash emits finished too, so the exit code counts only after a normal exit.
    if (status == QProcess::NormalExit && code == 0) return finish(std::nullopt);
    finish(process->program().toStdString() + " 退出状态 " + std::to_string(code));
  });
  connect(process, &QProcess::errorOccurred, this, [process, finish](QProcess::ProcessError error) {
    // A program that failed to start emits no finished, so this error has to answer here; a crash
    // is answered above.
    if (error == QProcess::FailedToStart) finish(process->errorString().toStdString());
  });
  // An opener that hangs (a handler waiting on a dialog) is left running; the
  // card hears of a failure rather than waiting forever.
  QTimer::singleShot(kOpenerTimeoutMillis, process, [finish] { finish("打开超时"); });
  process->start();
}

}  // namespace velmoran
