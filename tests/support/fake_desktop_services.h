/*
 * These fakes record what they are asked in public fields and answer from other public fields that
 * the test sets. The notification centre and the launcher call back from tasks posted to the
 * scheduler, so an error or result field counts as it stands when the task runs, not at the call.
 * The key grabber and the voice call their handlers directly, before press() or stop() returns.
 * Posted tasks hold a pointer to their fake, which must outlive them.
 */
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/desktop_launcher.h"
#include "platform/global_key_grabber.h"
#include "platform/notification_center.h"
#include "platform/scheduler.h"
#include "platform/speech_synthesizer.h"

namespace velmoran::fake_desktop_services {

// A notification centre that records what it is asked and answers through
// the scheduler, later, as the real one does.
class FakeNotificationCenter final : public NotificationCenter {
 public:
  struct Scheduled {
    std::string identifier;
    std::string title;
    std::string body;
    Instant at;
  };

  explicit FakeNotificationCenter(Scheduler& scheduler) : scheduler_(scheduler) {}

  // The query is counted at once, but the status is read when the task runs, so a test can change
  // `authorization` in between. `done` is called unchecked and must not be empty.
  void authorizationStatus(std::function<void(NotificationAuthorization)> done) override {
    ++authorizationQueries;
    scheduler_.post([this, done = std::move(done)] { done(authorization); });
  }
  // Answers true for Authorized and false for any other status, unless requestError is set, which
  // wins. Asking leaves `authorization` unchanged.
  void requestAuthorization(std::function<void(Result<bool, NotificationError>)> done) override {
    scheduler_.post([this, done = std::move(done)] {
      if (requestError) return done(Err(*requestError));
      done(authorization == NotificationAuthorization::Authorized);
    });
  }
  void post(NotificationRequest request, Done done) override {
    // mutable, since std::move on a const capture would copy the request instead of moving it into
    // `posted`.
    scheduler_.post([this, request = std::move(request), done = std::move(done)]() mutable {
      if (postError) {
        if (done) done(Err(*postError));
        return;
      }
      posted.push_back(std::move(request));
      if (done) done({});
    });
  }
  void schedule(std::string identifier, std::string title, std::string body, Instant at, Done done) override {
    // An earlier entry with this identifier goes at the call and the new one arrives with the
    // task: in between neither is pending, and a scheduleError does not bring the old one back.
    std::erase_if(pending, [&](const Scheduled& s) { return s.identifier == identifier; });
    scheduler_.post([this, s = Scheduled{std::move(identifier), std::move(title), std::move(body), at},
                     done = std::move(done)]() mutable {
      if (scheduleError) {
        if (done) done(Err(*scheduleError));
        return;
      }
      ++scheduleCalls;
      // Only a time still ahead when the task runs is kept: with the clock at 1000 ms, 1001
      // becomes pending and 1000 does not, yet both are counted and reported as successes.
      if (s.at > scheduler_.clock().now()) pending.push_back(std::move(s));
      if (done) done({});
    });
  }
  void cancelPending(const std::vector<std::string>& identifiers) override {
    for (const auto& id : identifiers) {
      // Recorded even when nothing pending has this identifier.
      cancelled.push_back(id);
      std::erase_if(pending, [&](const Scheduled& s) { return s.identifier == id; });
    }
  }
  void setActivationHandler(ActivationHandler handler) override { activate = std::move(handler); }

  NotificationAuthorization authorization = NotificationAuthorization::Authorized;
  std::optional<NotificationError> requestError;
  std::optional<NotificationError> postError;
  std::optional<NotificationError> scheduleError;
  std::vector<NotificationRequest> posted;
  std::vector<Scheduled> pending;
  std::vector<std::string> cancelled;
  int scheduleCalls = 0;
  int authorizationQueries = 0;
  ActivationHandler activate;

 private:
  Scheduler& scheduler_;
};

// A key grabber whose keys the test presses; a letter can be made "taken".
class FakeGlobalKeyGrabber final : public GlobalKeyGrabber {
 public:
  Result<void, GlobalHotKeyError> installHandler(Pressed onPressed) override {
    ++installCalls;
    if (installStatus != 0) return Err(GlobalHotKeyError{GlobalHotKeyError::Code::InstallHandler, installStatus, {}});
    handler = std::move(onPressed);
    return {};
  }
  Result<void, GlobalHotKeyError> grab(int id, char letter) override {
    // The default '\0' matches no real letter, so no grab fails until a test names one. A refused
    // grab leaves `grabbed` as it was.
    if (letter == takenLetter) return Err(GlobalHotKeyError{GlobalHotKeyError::Code::Register, 10, {}});
    grabbed[id] = letter;
    return {};
  }
  void ungrab(int id) override { grabbed.erase(id); }
  // Presses the key grabbed under `letter`, the key having gone down at
  // `pressedAt`; a key not grabbed does nothing.
  void press(char letter, std::chrono::milliseconds pressedAt = {}) {
    for (const auto& [id, l] : grabbed) {
      // Returns straight after the handler, which may grab or ungrab and so invalidate the loop's
      // iterator. If several ids hold the letter, the lowest is pressed.
      if (l == letter && handler) return handler(id, pressedAt);
    }
  }

  std::int32_t installStatus = 0;
  char takenLetter = '\0';
  int installCalls = 0;
  std::map<int, char> grabbed;
  Pressed handler;
};

// A voice that records what it says; the test ends utterances.
class FakeSpeechSynthesizer final : public SpeechSynthesizer {
 public:
  void speak(const std::string& text, const std::string& language) override {
    spoken.push_back(text);
    languages.push_back(language);
  }
  void stop() override {
    ++stops;
    // The handler runs on every stop, even when nothing was spoken.
    if (onEnded) onEnded();
  }
  void setOnUtteranceEnded(std::function<void()> handler) override { onEnded = std::move(handler); }

  std::vector<std::string> spoken;
  std::vector<std::string> languages;
  int stops = 0;
  std::function<void()> onEnded;
};

// A launcher with a configurable set of installed entries; answers later.
class FakeDesktopLauncher final : public DesktopLauncher {
 public:
  explicit FakeDesktopLauncher(Scheduler& scheduler) : scheduler_(scheduler) {}

  void openUrl(const std::string& url, std::function<void(bool opened)> done) override {
    openedUrls.push_back(url);
    scheduler_.post([this, done = std::move(done)] { done(urlOpens); });
  }
  std::vector<std::string> installedApplications(const std::vector<std::string>& desktopIds) const override {
    std::vector<std::string> found;
    for (const auto& id : desktopIds) {
      // Paths keep the order of `desktopIds`; ids without a key in `installed` are left out.
      if (installed.count(id) != 0) found.push_back("/usr/share/applications/" + id);
    }
    return found;
  }
  void launchApplication(const std::string& desktopEntryPath, Done done) override {
    launched.push_back(desktopEntryPath);
    scheduler_.post([this, done = std::move(done)] { done(launchError); });
  }

  bool urlOpens = true;
  std::optional<std::string> launchError;
  std::map<std::string, bool> installed;
  std::vector<std::string> openedUrls;
  std::vector<std::string> launched;

 private:
  Scheduler& scheduler_;
};

}  // namespace velmoran::fake_desktop_services
