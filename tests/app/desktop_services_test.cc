/*
 * Drives DesktopServices through a real store with fakes for the desktop around it. Settings
 * changed in the store reach the services through the host callback, and the services answer by
 * grabbing keys, playing sounds, posting notifications, opening links or speaking. Fakes that
 * reply later post to the fixture's scheduler, so a test calls runPending before it looks at such
 * results. Key presses and sounds are checked directly on the recording fakes.
 */
#include "app/desktop_services.h"

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "platform/sound_player.h"
#include "support/fake_clock.h"
#include "support/fake_desktop_services.h"

namespace velmoran::app {
namespace {

using app_test_support::event;
using app_test_support::session;
using ledger::AgentSessionState;
using ledger::StoreError;
namespace fakes = fake_desktop_services;

// Reports success for every sound and keeps the event ids in call order, so repeats stay visible.
class RecordingSoundPlayer final : public SoundPlayer {
 public:
  Result<void, SoundError> play(std::string_view eventId) override {
    played.emplace_back(eventId);
    return {};
  }
  std::vector<std::string> played;
};

// The desktop services on fakes, wired to the store as the application
// wires them.
class DesktopServicesTest : public ::testing::Test {
 protected:
  DesktopServicesTest() {
    // Notifications and sounds start switched on, so a test that needs silence turns the
    // preference off itself.
    fx.preferences([](state::CompanionPreferences& p) {
      p.systemNotificationsEnabled = true;
      p.reminderEnabled = true;
      p.soundEnabled = true;
    });
    // The set's insert tells whether a key is new: the first claim of a key answers true and a
    // repeat answers false. The answer is posted, not given inside the call, so whatever waits for
    // it happens only in runPending.
    services.setClaim([this](std::string key, std::string, std::function<void(Result<bool, StoreError>)> done) {
      const bool first = claimed.insert(key).second;
      fx.scheduler.post([first, done = std::move(done)] { done(first); });
    });
    // Without this link the store's shortcut switch would never reach the services, and no key
    // would be grabbed.
    host.onGlobalApprovalShortcutsChanged = [this](bool enabled) { services.setGlobalApprovalShortcuts(enabled); };
    fx.store.setHost(host);
  }
  std::string notice() const { return fx.store.backendNotice().get().value_or(""); }

  app_test_support::StoreFixture fx;
  state::testing::CallbackHost host;
  testing::FakeClock clock;
  fakes::FakeNotificationCenter center{fx.scheduler};
  RecordingSoundPlayer sounds;
  fakes::FakeGlobalKeyGrabber keys;
  fakes::FakeDesktopLauncher launcher{fx.scheduler};
  fakes::FakeSpeechSynthesizer speech;
  std::set<std::string> claimed;
  std::vector<std::string> reads;
  // Members are built in declaration order, so the fakes handed over here must stay declared
  // above. The last two callbacks use expansions and shown, which are initialised after services,
  // so they must not run during its construction.
  DesktopServices services{
      fx.store, DesktopServices::Services{
                    center, sounds, keys, launcher, speech, clock,
                    [this](std::string sessionID, double, std::function<void(Result<std::string, std::string>)> done) {
                      reads.push_back(sessionID);
                      fx.scheduler.post([done = std::move(done)] { done(std::string("已修复登录。")); });
                    },
                    [this] { ++expansions; },
                    [this] { return shown; },
                }};
  int expansions = 0;
  state::IslandView shown;  // what the island reports at a shortcut's press
};

TEST_F(DesktopServicesTest, ShortcutSwitchRegistersBothKeysOrShowsWhyAndSwitchesOff) {
  EXPECT_TRUE(keys.grabbed.empty()) << "the stored setting is off";
  fx.store.setGlobalApprovalShortcuts(true);
  EXPECT_EQ(keys.grabbed, (std::map<int, char>{{GlobalApprovalHotKeys::kAllowId, 'y'},
                                                {GlobalApprovalHotKeys::kDenyId, 'n'}}));
  EXPECT_TRUE(fx.store.preferences().settings().globalApprovalShortcuts.get());
  EXPECT_EQ(notice(), "全局 Ctrl+Alt+Y / Ctrl+Alt+N 快捷键已注册");
  // A press reaches the store, which finds nothing to answer; the pill
  // shows no notice, so the island opens where it does.
  keys.press('y');
  fx.scheduler.runPending();
  EXPECT_EQ(fx.store.notice().get(), "当前没有可以处理的一次性审批");
  EXPECT_EQ(expansions, 1);

  fx.store.setGlobalApprovalShortcuts(false);
  EXPECT_TRUE(keys.grabbed.empty());
  EXPECT_FALSE(fx.store.preferences().settings().globalApprovalShortcuts.get());
  EXPECT_EQ(notice(), "全局 Ctrl+Alt+Y / Ctrl+Alt+N 快捷键已注册") << "switching off says nothing";

  // Only the second key is taken, yet the test expects none to stay grabbed: a failure on one key
  // releases the other and turns the stored setting back off.
  keys.takenLetter = 'n';
  fx.store.setGlobalApprovalShortcuts(true);
  EXPECT_TRUE(keys.grabbed.empty());
  EXPECT_FALSE(fx.store.preferences().settings().globalApprovalShortcuts.get());
  EXPECT_EQ(notice(), "全局审批快捷键注册失败：Could not register the global shortcut (10).");
}

// A press reaches the store with the moment its key went down, not the
// moment it is handled: the card drawn 2 s ago, a key that went down
// 100 ms after it answers nothing; one 600 ms after it answers.
TEST_F(DesktopServicesTest, AShortcutCountsFromWhenItsKeyWentDown) {
  using namespace std::chrono_literals;
  fx.store.demo().setSelectedScenario(state::SimulationScenario::Approval);
  fx.store.demo().startScenario();
  ASSERT_TRUE(fx.store.task().get().interaction);
  // The card's time is taken from the store's own clock, and the press times below are offsets
  // from it. Both lie in the past, 1.9 s and 1.4 s ago, so judging by the moment of handling would
  // let the first press through.
  const std::chrono::milliseconds drawnAt = fx.store.clock().continuousNow() - 2s;
  // The island reports the card under the pending interaction's request id together with the time
  // it was drawn, which is what a press is measured against.
  shown = {state::IslandForm::Expanded,
           {{std::string(state::IslandView::kDemoCard), fx.store.task().get().interaction->requestID, drawnAt}}};
  fx.store.setGlobalApprovalShortcuts(true);

  keys.press('y', drawnAt + 100ms);
  EXPECT_EQ(fx.store.notice().get(), "刚出现新的一次性审批，请先看清楚再按一次");
  // The early press leaves the request idle, so the later press can still answer the same card.
  EXPECT_EQ(fx.store.task().get().interaction->delivery, state::DeliveryState::Idle);
  keys.press('y', drawnAt + 600ms);
  EXPECT_EQ(fx.store.task().get().interaction->delivery, state::DeliveryState::Submitted);
}

TEST_F(DesktopServicesTest, AnnouncementPlaysTheStatesSoundAndPostsOneNotificationPerKey) {
  const auto completed = session("codex", "a", AgentSessionState::Completed);
  services.announceStateChange(completed, event("codex", "e1"));
  // The same event announced again plays its sound again, but its key is already claimed, so only
  // one notification is posted.
  services.announceStateChange(completed, event("codex", "e1"));
  fx.scheduler.runPending();
  EXPECT_EQ(sounds.played, (std::vector<std::string>{"complete", "complete"}));
  ASSERT_EQ(center.posted.size(), 1u);
  EXPECT_EQ(claimed.size(), 1u);

  fx.preferences([](state::CompanionPreferences& p) { p.soundEnabled = false; });
  // A new event brings a new key, so the notification count rises to 2 while the sound count stays
  // at 2 with sounds off.
  services.announceStateChange(session("codex", "b", AgentSessionState::Failed), event("codex", "e2"));
  fx.scheduler.runPending();
  EXPECT_EQ(sounds.played.size(), 2u);
  EXPECT_EQ(center.posted.size(), 2u);
}

TEST_F(DesktopServicesTest, ThePreviewPlaysTheCompletionSoundOncePerCall) {
  // The settings page enables the preview only with sounds on; the call
  // itself plays what the user asked to hear.
  fx.preferences([](state::CompanionPreferences& p) { p.soundEnabled = false; });
  services.playCompletionSound();
  // The scheduler has not run here, so the sound has to be played inside the call itself.
  EXPECT_EQ(sounds.played, (std::vector<std::string>{"complete"}));
  services.playCompletionSound();
  EXPECT_EQ(sounds.played.size(), 2u);
  EXPECT_TRUE(center.posted.empty());
}

TEST_F(DesktopServicesTest, OpensTheToolReadsAloudAndShutdownSilencesEverything) {
  // The session id mixes letters, digits, a hyphen, a dot and an underscore, and all of them must
  // reach the link unchanged.
  services.openLiveSession(session("codex", "019a-b.c_d", AgentSessionState::Working));
  fx.scheduler.runPending();
  EXPECT_EQ(launcher.openedUrls, (std::vector<std::string>{"codex://threads/019a-b.c_d"}));

  services.readLatestCodexReply(session("codex", "r1", AgentSessionState::Completed));
  // Runs the posted reply of the reading callback, whose text is then handed to the speech fake;
  // by then loading is over and speaking has begun.
  fx.scheduler.runPending();
  EXPECT_EQ(reads, (std::vector<std::string>{"r1"}));
  EXPECT_EQ(speech.spoken, (std::vector<std::string>{"已修复登录。"}));
  EXPECT_TRUE(services.readAloud().isSpeaking());
  EXPECT_TRUE(fx.store.isSpeakingReadAloud().get());
  EXPECT_FALSE(fx.store.isLoadingReadAloud().get());

  // Gives shutdown grabbed keys to release as well as speech to stop, so both are checked in one
  // call.
  fx.store.setGlobalApprovalShortcuts(true);
  ASSERT_FALSE(keys.grabbed.empty());
  services.shutdown();
  EXPECT_TRUE(keys.grabbed.empty());
  EXPECT_EQ(speech.stops, 1);
  EXPECT_FALSE(services.readAloud().isSpeaking());
  EXPECT_FALSE(fx.store.isSpeakingReadAloud().get());
}

}  // namespace
}  // namespace velmoran::app
