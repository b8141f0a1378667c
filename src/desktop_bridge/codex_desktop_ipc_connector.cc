/*
 * Keeps a connection to the Codex desktop socket on a background thread and turns the broadcasts
 * it receives into question, confirmation, expiration and status callbacks. start() launches a
 * loop that finds the socket, connects, announces the followed conversations, waits for the client
 * to close and tries again after a growing delay. stop() and start() each raise a generation
 * number, and work that carries an older one is dropped at its next check. Broadcasts become one
 * projection per conversation, and comparing a new projection with the one before tells which
 * questions have closed. mu_ guards this shared state and is released before callbacks and client
 * calls, so a callback may take it again.
 */
#include "desktop_bridge/codex_desktop_ipc_connector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <future>

#include "desktop_bridge/codex_desktop_ipc_fields.h"
#include "desktop_bridge/codex_desktop_ipc_projector.h"
#include "platform/account_lookup.h"
#include "platform/path_walk.h"
#include "platform/unique_fd.h"
#include "platform/unicode_text.h"

namespace velmoran::desktop_bridge {

namespace {

using nlohmann::json;
using Code = CodexDesktopIPCError::Code;

// Bounds how late waitUntil() sees that the injected clock has passed its deadline. Ending the
// wait early does not depend on it, as start() and stop() notify wake_.
constexpr auto kSleepSlice = std::chrono::milliseconds(100);
// Stream changes of another version are reported as a mismatch, while the broadcasts checked
// against kEnvelopeVersion are dropped without a word.
constexpr int kStreamVersion = 11;
constexpr int kEnvelopeVersion = 1;

using Fields = CodexDesktopIPCFields;
using Part = Fields::Part;

// An integer version field; 11.0 and "11" do not count.
bool hasVersion(const json& message, int version) {
  const json* value = Fields::member<Part::Envelope>(message, "version");
  if (!value || !value->is_number_integer()) return false;
  // Signed and unsigned integers are compared apart, because an unsigned 18446744073709551615 read
  // as a signed 64-bit value would come out as -1.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == static_cast<std::uint64_t>(version);
  return value->get<std::int64_t>() == version;
}

// "/tmp/" and "a" give "/tmp/a", without a doubled slash. An empty folder gives "/a", a path from
// the root, not a relative one.
std::string joined(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Where a candidate socket path leads.
struct CandidateEntry {
  // Missing lets the search go on with nothing to tell, Refused lets it go on with a reason to
  // remember, and Found still has to pass the checks of file type and owner in findSocket().
  enum class Kind { Missing, Refused, Found };
  Kind kind = Kind::Missing;
  // When refused, this holds the place the walk objected to, which may be a folder or link on the
  // way and not the candidate itself.
  std::string path;       // resolved, when found
  std::string reason;     // in the user's words, when refused
  UniqueFd file;          // O_PATH, when found: the very entry judged
  struct stat status {};  // of the entry itself, when found
  bool inSharedFolder = false;  // when found: others may make names beside it
};

// Walks to `path` by the rules of every folder we trust (PathWalk): a way
// through a folder or link another user may change is refused, naming it,
// so nobody else can swap names while the search looks or after it.
CandidateEntry resolveCandidate(const std::string& path, uid_t uid, AccountLookup::Operation& accounts) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    // With no working directory to start from, or one longer than the buffer, a relative path
    // leads nowhere and the candidate counts as missing.
    if (!::getcwd(cwd, sizeof cwd)) return {};
    absolute = std::string(cwd) + "/" + absolute;
  }
  const PathWalk::Options options{PathWalk::Target::AnyEntry, PathWalk::FinalLink::Follow,
                                  PathWalk::IfMissing::Refuse};
  auto walked = PathWalk::walk(absolute, options, uid, accounts);
  CandidateEntry entry;
  if (!walked.ok()) {
    using Cause = PathWalk::Cause;
    // Only these causes, which concern who owns or may change the way, become a refusal the user
    // can be told about. Other failures leave the kind at Missing, so the search moves on without
    // a reason.
    switch (walked.error().cause) {
      case Cause::LinkOfAnotherUser:
      case Cause::TargetOfAnotherUser:
      case Cause::TargetOthersCanWrite:
      case Cause::InFolderOthersCanWrite:
      case Cause::InFolderGroupCanWrite:
      case Cause::GroupUnchecked:
      case Cause::OwnerUnchecked:
        entry.kind = CandidateEntry::Kind::Refused;
        entry.path = walked.error().at;
        entry.reason = walked.error().reason();
        return entry;
      default: return entry;  // nothing there to use
    }
  }
  entry.kind = CandidateEntry::Kind::Found;
  entry.path = std::move(walked->path);
  entry.file = std::move(walked->entry);
  entry.status = walked->status;
  entry.inSharedFolder = walked->inSharedFolder;
  return entry;
}

// The request identifiers of the slots not completed.
std::set<std::string> openRequestIDs(const CodexDesktopIPCStreamProjection& projection) {
  std::set<std::string> open;
  for (const auto& slot : projection.requestSlots) {
    // A slot without an identifier is left out, as it could not be matched between two
    // projections.
    if (!slot.isCompleted && slot.requestID) open.insert(*slot.requestID);
  }
  return open;
}

}  // namespace

CodexDesktopIPCConnector::CodexDesktopIPCConnector(const Clock& clock) : clock_(clock) {}

// The loop threads use `this`, so all of them must end before the members go. stop() comes first
// because it makes their generations stale; without it the join would wait on a loop that keeps
// reconnecting. For the same reason the object must not be destroyed on one of its own loop
// threads, which would then join itself.
CodexDesktopIPCConnector::~CodexDesktopIPCConnector() {
  stop();
  joinFinishedLoops(/*all=*/true);
}

// Call with mu_ held. The number is needed beside stopped_: a loop started as generation 1 sees
// stop() make it 2 and the next start() 3, so it stays stale although stopped_ is false again.
bool CodexDesktopIPCConnector::isCurrent(std::uint64_t generation) const {
  return !stopped_ && generation == generation_;
}

void CodexDesktopIPCConnector::start(std::string home, std::int64_t maxFrameBytes,
                                     const std::vector<std::string>& followConversationIDs, Callbacks callbacks) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // While running, a second start() changes nothing, neither the home nor the callbacks nor the
    // follow list; new ones need a stop() first.
    if (!stopped_) return;
    stopped_ = false;
    generation = ++generation_;
    callbacks_ = std::move(callbacks);
    desiredFollowConversationIDs_ = boundedConversationIDs(followConversationIDs);
  }
  wake_.notify_all();  // an older loop still waiting ends now
  // Only loops that are already done are joined, so a restart does not wait for an older one still
  // busy with a connection attempt.
  joinFinishedLoops(/*all=*/false);
  // Shared between the thread and its Loop record, because the record is moved about inside loops_
  // while the thread runs.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, generation, home = std::move(home), maxFrameBytes, finished] {
    connectionLoop(generation, home, maxFrameBytes);
    // Set as the thread's last act, so a join that follows a true flag waits for little more than
    // the return.
    finished->store(true);
  });
  std::lock_guard lock(loopsMu_);
  loops_.push_back({std::move(thread), std::move(finished)});
}

void CodexDesktopIPCConnector::joinFinishedLoops(bool all) {
  std::vector<Loop> ending;
  {
    std::lock_guard lock(loopsMu_);
    // Loops to keep are moved to the front, and the rest are taken out under the lock but joined
    // after it is released. A slow join thus holds up no other caller that needs loops_.
    auto keep = std::partition(loops_.begin(), loops_.end(),
                               [all](const Loop& loop) { return !all && !loop.finished->load(); });
    std::move(keep, loops_.end(), std::back_inserter(ending));
    loops_.erase(keep, loops_.end());
  }
  for (auto& loop : ending) loop.thread.join();
}

void CodexDesktopIPCConnector::stop() {
  ClientPtr client;
  std::set<std::string> followed;
  std::function<void(const std::string&)> onStatus;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Raised even when already stopped, which does no harm: the number only has to differ from
    // those handed out before.
    ++generation_;
    // The client is taken out under the lock, so submit() and the loop no longer find it, and this
    // call alone goes on to close it.
    client = std::move(currentClient_);
    currentClient_.reset();
    followed = std::move(followingConversationIDs_);
    followingConversationIDs_.clear();
    streamProjections_.clear();
    desiredFollowConversationIDs_.clear();
    seenRequests_.clear();
    activeRequests_.clear();
    overBound_ = false;
    submittedRequests_.clear();
    nextAttemptAt_.reset();
    onStatus = callbacks_.onStatus;
  }
  wake_.notify_all();
  if (client) {
    // The farewells run on the queue so that this thread can give up on them after kStopDeadline.
    // The task owns copies of the client and the list, so it may still be running when stop() has
    // returned, and client->stop() can then be called both here and there.
    auto closed = followQueue_.submit([client, followed] {
      // The desktop application forgets a follower that is gone anyway.
      for (const auto& conversation : followed) (void)client->setFollowing(conversation, false);
      client->stop();
    });
    // A reconciliation waiting on an owner, or a peer that reads nothing,
    // must not hold the stop: closing the client wakes them both.
    if (closed.wait_for(kStopDeadline) != std::future_status::ready) client->stop();
  }
  // Called directly, since report() would drop the text: the generation is already stale.
  if (onStatus) onStatus("已断开");
}

void CodexDesktopIPCConnector::updateFollowTargets(const std::vector<std::string>& conversationIDs) {
  auto targets = boundedConversationIDs(conversationIDs);
  std::vector<state::CodexDesktopQuestionRequest> leaving;
  decltype(callbacks_.onExpiration) onExpiration;
  ClientPtr client;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Targets given while stopped are not kept; the list for the next run is the one passed to
    // start().
    if (stopped_) return;
    // Questions of a conversation that is no longer followed would never
    // see their closing snapshot: they end here.
    const std::set<std::string> kept(targets.begin(), targets.end());
    // Only conversations that were followed and now are not lose their questions. Going from A and
    // B to B alone ends those of A, while one of C that came as a direct event, without C being
    // followed, stays open.
    const std::set<std::string> previous(desiredFollowConversationIDs_.begin(), desiredFollowConversationIDs_.end());
    for (auto it = activeRequests_.begin(); it != activeRequests_.end();) {
      const std::string& conversation = it->first.first;
      if (previous.contains(conversation) && !kept.contains(conversation)) {
        leaving.push_back(it->second);
        submittedRequests_.erase(it->first);
        // Forgetting the key here, unlike in apply(), lets the same question be delivered again if
        // its conversation is followed once more.
        seenRequests_.erase(it->first);
        // Erased last, because the two lines above still read the key through this iterator.
        it = activeRequests_.erase(it);
      } else {
        ++it;
      }
    }
    desiredFollowConversationIDs_ = std::move(targets);
    client = currentClient_;
    generation = generation_;
    onExpiration = callbacks_.onExpiration;
  }
  if (onExpiration) {
    for (const auto& request : leaving) onExpiration(request.conversationID, request);
  }
  if (client) {
    // Posted and not run here, as asking for an owner can block until its timeout.
    followQueue_.post([this, client, generation] { reconcileFollowing(client, generation, /*forceDiscovery=*/false); });
  }
}

Result<void, CodexDesktopIPCError> CodexDesktopIPCConnector::submit(const state::CodexDesktopQuestionRequest& request,
                                                                    const state::CodexDesktopAnswers& answers) {
  const RequestKey key{request.conversationID, request.requestID};
  ClientPtr client;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !currentClient_) return Err(CodexDesktopIPCError(Code::Disconnected));
    // The key is entered before anything is sent, so a second answer is refused even while the
    // first is under way. After a success it stays, and apply() reads it to tell a confirmed
    // question from an expired one.
    if (!submittedRequests_.emplace(key, request).second) return Err(CodexDesktopIPCError(Code::DuplicateSubmission));
    client = currentClient_;
  }
  // Can block for as long as kAnswerTimeout, so mu_ is not held: broadcasts must still get through
  // meanwhile.
  auto submitted = client->submitUserInput(request, answers, CodexDesktopIPCClient::kAnswerTimeout);
  if (!submitted.ok()) {
    std::lock_guard lock(mu_);
    // A failed answer gives up its key, otherwise every further try would be refused as a
    // duplicate.
    submittedRequests_.erase(key);
  }
  return submitted;
}

// ---------------------------------------------------------------- the loop

void CodexDesktopIPCConnector::connectionLoop(std::uint64_t generation, const std::string& home,
                                              std::int64_t maxFrameBytes) {
  {
    std::lock_guard lock(mu_);
    // stop() may have come between start() and the first step of this thread.
    if (!isCurrent(generation)) return;
  }
  std::chrono::steady_clock::duration delay = kFirstReconnectDelay;
  for (;;) {
    report(generation, "正在连接 Codex Desktop IPC…");
    // Searched anew on every attempt, so a socket that appears later, or under another candidate
    // path, is found without a restart.
    auto socket = findSocket(home, userTemporaryDirectory(), ::geteuid());
    auto connected = socket.ok()
                         ? CodexDesktopIPCClient::connect(
                               socket.value().file.get(), socket.value().path,
                               CodexDesktopIPCClient::kHandshakeTimeout, maxFrameBytes,
                               [this, generation](const json& message) { handleBroadcast(generation, message); },
                               [this, generation](const CodexDesktopIPCFrameRefusal& refusal) {
                                 refused(generation, refusal);
                               })
                         : Result<ClientPtr, CodexDesktopIPCError>(Err(socket.error()));
    if (!connected.ok()) {
      report(generation, connected.error().description());
    } else {
      const ClientPtr client = connected.value();
      bool current = false;
      {
        // Connecting ran without the lock. A stop() in that time found no currentClient_ to close,
        // so when the generation is stale this thread has to close the new client itself.
        std::lock_guard lock(mu_);
        current = isCurrent(generation);
        if (current) {
          currentClient_ = client;
          // What was announced and projected belongs to the old connection. activeRequests_ is
          // kept on purpose: open questions outlive a reconnect, and apply() measures the first
          // new snapshot against them.
          followingConversationIDs_.clear();
          streamProjections_.clear();
          lastOwnerDiscoveryAt_.clear();
        }
      }
      if (!current) {
        client->stop();
        client->waitUntilClosed();
        return;
      }
      report(generation, "已连接 Codex Desktop IPC");
      // Discovery is forced because a new connection has asked no owner yet, and the interval must
      // not delay the first round.
      followQueue_
          .submit([this, client, generation] { reconcileFollowing(client, generation, /*forceDiscovery=*/true); })
          .wait();
      client->waitUntilClosed();
      {
        std::lock_guard lock(mu_);
        // After a stop() and start() this may already be the client of a newer loop, whose state
        // must be left alone.
        if (currentClient_ == client) {
          currentClient_.reset();
          followingConversationIDs_.clear();
          streamProjections_.clear();
        }
        current = isCurrent(generation);
      }
      client->stop();
      if (!current) return;
      report(generation, "Codex Desktop IPC 已断开，准备重连");
      // A connection that was made ends the back-off. With a first delay d, the wait after a
      // disconnect is d, then 2d and 4d for failed attempts that follow, up to kMaxReconnectDelay.
      delay = kFirstReconnectDelay;
    }
    if (!waitUntil(generation, clock_.monotonicNow() + delay)) return;
    delay = std::min<std::chrono::steady_clock::duration>(2 * delay, kMaxReconnectDelay);
  }
}

bool CodexDesktopIPCConnector::waitUntil(std::uint64_t generation, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!isCurrent(generation)) return false;
  // Published for nextAttemptAt(), under the same lock that the wait gives up only while it
  // sleeps.
  nextAttemptAt_ = deadline;
  // The clock may be a test's, so the wait looks at it every slice instead
  // of trusting one long timed wait.
  while (isCurrent(generation) && clock_.monotonicNow() < deadline) wake_.wait_for(lock, kSleepSlice);
  const bool current = isCurrent(generation);
  // A stale loop leaves the value alone: stop() has cleared it already, and a newer loop may have
  // set its own since.
  if (current) nextAttemptAt_.reset();
  return current;
}

void CodexDesktopIPCConnector::report(std::uint64_t generation, const std::string& text) {
  std::function<void(const std::string&)> onStatus;
  {
    std::lock_guard lock(mu_);
    // Keeps a late message of an ended loop from overwriting the status of the current one. The
    // callback is copied so that it runs without mu_.
    if (!isCurrent(generation)) return;
    onStatus = callbacks_.onStatus;
  }
  if (onStatus) onStatus(text);
}

void CodexDesktopIPCConnector::refused(std::uint64_t generation, const CodexDesktopIPCFrameRefusal& refusal) {
  decltype(callbacks_.onFrameRefused) onFrameRefused;
  {
    std::lock_guard lock(mu_);
    if (!isCurrent(generation)) return;
    onFrameRefused = callbacks_.onFrameRefused;
  }
  // The record first: whoever sees the status line finds the frame counted.
  if (onFrameRefused) onFrameRefused(refusal);
  report(generation, refusal.description());
}

// ---------------------------------------------------------------- following

void CodexDesktopIPCConnector::reconcileFollowing(const ClientPtr& client, std::uint64_t generation,
                                                  bool forceDiscovery) {
  std::vector<std::string> targets;
  std::set<std::string> followed;
  {
    std::lock_guard lock(mu_);
    // Queued work can start long after it was posted, when its client has been replaced.
    if (!isCurrent(generation) || currentClient_ != client) return;
    targets = desiredFollowConversationIDs_;
    followed = followingConversationIDs_;
  }
  for (const auto& conversation : followed) {
    if (std::find(targets.begin(), targets.end(), conversation) != targets.end()) continue;
    (void)client->setFollowing(conversation, false);  // a lost announcement only costs the peer a broadcast
    std::lock_guard lock(mu_);
    // Dropped whether or not the announcement got through, and the projection with it, so later
    // broadcasts of this conversation are ignored.
    followingConversationIDs_.erase(conversation);
    streamProjections_.erase(conversation);
  }
  for (const auto& conversation : targets) {
    if (followed.contains(conversation)) continue;
    {
      // Checked afresh for each conversation, since the discovery for the one before may have
      // taken until its timeout.
      std::lock_guard lock(mu_);
      if (!isCurrent(generation) || currentClient_ != client) return;
      const auto now = clock_.monotonicNow();
      if (!forceDiscovery) {
        const auto asked = lastOwnerDiscoveryAt_.find(conversation);
        if (asked != lastOwnerDiscoveryAt_.end() && now - asked->second < kOwnerDiscoveryInterval) continue;
      }
      // Noted before asking, so an error or a "no" also starts the interval. Repeated calls of
      // updateFollowTargets() then do not ask the same owner over and over.
      lastOwnerDiscoveryAt_[conversation] = now;
    }
    auto supported = client->supportsFollowing(conversation, CodexDesktopIPCClient::kFollowingDiscoveryTimeout);
    if (!supported.ok()) {
      // A failure for one conversation does not keep the others from being tried.
      report(generation, supported.error().description());
      continue;
    }
    if (!supported.value()) continue;  // asked again once the interval has passed
    {
      // The list may have changed while the owner was being asked, so the wish is looked up again
      // and not taken from `targets`.
      std::lock_guard lock(mu_);
      const bool stillWanted = isCurrent(generation) && currentClient_ == client &&
                               std::find(desiredFollowConversationIDs_.begin(), desiredFollowConversationIDs_.end(),
                                         conversation) != desiredFollowConversationIDs_.end();
      if (!stillWanted) continue;
      // Entered before the announcement, because the snapshot it brings may arrive before
      // setFollowing() returns, and handleBroadcast() drops changes of conversations not in this
      // set.
      followingConversationIDs_.insert(conversation);
    }
    if (auto announced = client->setFollowing(conversation, true); !announced.ok()) {
      {
        std::lock_guard lock(mu_);
        // Taken back so that a later reconciliation tries again instead of passing over it as
        // already followed.
        followingConversationIDs_.erase(conversation);
      }
      report(generation, announced.error().description());
    }
  }
}

// ---------------------------------------------------------------- broadcasts

void CodexDesktopIPCConnector::handleBroadcast(std::uint64_t generation, const json& message) {
  const auto method = Fields::stringMember<Part::Envelope>(message, "method");
  if (!method) return;
  if (*method == "thread-stream-state-changed") {
    if (!hasVersion(message, kStreamVersion)) {
      report(generation, CodexDesktopIPCError(Code::ProtocolVersionMismatch).description());
      return;
    }
    const json* params = Fields::member<Part::Envelope>(message, "params");
    const auto conversation = params ? Fields::stringMember<Part::Params>(*params, "conversationId") : std::nullopt;
    if (!conversation) return;
    // A copy, because the reduction runs without the lock and the stored projection may be erased
    // in the meantime.
    std::optional<CodexDesktopIPCStreamProjection> current;
    {
      std::lock_guard lock(mu_);
      if (!isCurrent(generation) || !followingConversationIDs_.contains(*conversation)) return;
      if (const auto it = streamProjections_.find(*conversation); it != streamProjections_.end()) current = it->second;
    }
    auto reduced = CodexDesktopIPCProjector::reduceThreadStreamState(message, current ? &*current : nullptr);
    switch (reduced.kind) {
      case CodexDesktopIPCStreamReduction::Kind::Snapshot:
      case CodexDesktopIPCStreamReduction::Kind::Patches:
        apply(generation, reduced.conversationID, std::move(*reduced.projection));
        return;
      case CodexDesktopIPCStreamReduction::Kind::Resynchronize: {
        ClientPtr client;
        {
          std::lock_guard lock(mu_);
          if (!isCurrent(generation)) return;
          // Without a stored projection, apply() compares the next snapshot with activeRequests_,
          // so a question that closed during the gap is still noticed.
          streamProjections_.erase(reduced.conversationID);
          client = currentClient_;
        }
        // Following again makes the desktop application send a fresh snapshot.
        if (client) (void)client->setFollowing(reduced.conversationID, true);
        return;
      }
      case CodexDesktopIPCStreamReduction::Kind::Ignored:
        return;
    }
  } else if (*method == "thread-stream-following-status-requested") {
    const json* params = Fields::member<Part::Envelope>(message, "params");
    if (!hasVersion(message, kEnvelopeVersion) || !params) return;
    const auto host = Fields::stringMember<Part::Params>(*params, "hostId");
    const auto conversation = Fields::stringMember<Part::Params>(*params, "conversationId");
    const auto source = Fields::stringMember<Part::Envelope>(message, "sourceClientId");
    // A missing hostId compares unequal to "local" as well, so the request is then left
    // unanswered.
    if (host != "local" || !conversation || !source) return;
    ClientPtr client;
    {
      std::lock_guard lock(mu_);
      // Only conversations followed at this moment are confirmed to the asker.
      if (!isCurrent(generation) || !followingConversationIDs_.contains(*conversation)) return;
      client = currentClient_;
    }
    if (client) (void)client->setFollowing(*conversation, true, *source);  // the asker asks again if it missed it
  } else if (*method == "ipc-connection-reset") {
    if (!hasVersion(message, kEnvelopeVersion)) return;
    ClientPtr client;
    std::set<std::string> followed;
    {
      std::lock_guard lock(mu_);
      if (!isCurrent(generation)) return;
      // The connection and the set of followed conversations stay; only the projections go, and
      // announcing each conversation again brings new ones.
      streamProjections_.clear();
      client = currentClient_;
      followed = followingConversationIDs_;
    }
    if (!client) return;
    // The task uses its own copies and not `this`, so it needs neither the lock nor a generation.
    followQueue_.post([client, followed] {
      for (const auto& conversation : followed) (void)client->setFollowing(conversation, true);
    });
  } else if (*method == "codex/event/request_user_input") {
    // This way in needs no projection and does not require the conversation to be followed;
    // rememberAndDeliver() sorts out a question that also comes through the stream.
    if (auto request = CodexDesktopIPCProjector::questionRequest(message)) rememberAndDeliver(generation, *request);
  }
}

void CodexDesktopIPCConnector::apply(std::uint64_t generation, const std::string& conversationID,
                                     CodexDesktopIPCStreamProjection projection) {
  // Both lists are taken before the projection is moved into the map below.
  const auto open = projection.questionRequests();
  const auto stillOpen = openRequestIDs(projection);
  std::vector<state::CodexDesktopQuestionRequest> confirmed;
  std::vector<state::CodexDesktopQuestionRequest> expired;
  Callbacks callbacks;
  {
    std::lock_guard lock(mu_);
    // Following may have ended while the change was being reduced; storing it now would bring back
    // a projection already dropped.
    if (!isCurrent(generation) || !followingConversationIDs_.contains(conversationID)) return;
    std::set<std::string> previous;
    if (const auto stored = streamProjections_.find(conversationID); stored != streamProjections_.end()) {
      previous = openRequestIDs(stored->second);
    } else {
      // With no earlier projection, as after a connect, a reset or a resynchronisation, each open
      // question of this conversation counts as listed before. One the snapshot no longer lists as
      // open is therefore closed.
      for (const auto& [key, request] : activeRequests_) {
        if (key.first == conversationID) previous.insert(key.second);
      }
    }
    streamProjections_[conversationID] = std::move(projection);
    // Keys are ordered by conversation and then request, and the empty string sorts before any
    // other, so this starts at the conversation's first question.
    for (auto it = activeRequests_.lower_bound({conversationID, std::string()});
         it != activeRequests_.end() && it->first.first == conversationID;) {
      const std::string& requestID = it->first.second;
      // A question closes only if it was listed before and is not open now. With r1 and r2 listed
      // before and r2 and r3 open now, r1 closes: as confirmed if submit() holds its key, else as
      // expired. r2 stays, r3 is delivered below, and an active r4 known only from a direct event
      // stays too, as no projection has listed it yet.
      if (!previous.contains(requestID) || stillOpen.contains(requestID)) {
        ++it;
        continue;
      }
      (submittedRequests_.erase(it->first) > 0 ? confirmed : expired).push_back(it->second);
      it = activeRequests_.erase(it);
    }
    callbacks = callbacks_;
  }
  // Requests already known pass through here again with each change; rememberAndDeliver()
  // refreshes them without a second callback.
  for (const auto& request : open) rememberAndDeliver(generation, request);
  if (callbacks.onConfirmation) {
    for (const auto& request : confirmed) callbacks.onConfirmation(conversationID, request);
  }
  if (callbacks.onExpiration) {
    for (const auto& request : expired) callbacks.onExpiration(conversationID, request);
  }
}

void CodexDesktopIPCConnector::rememberAndDeliver(std::uint64_t generation,
                                                  const state::CodexDesktopQuestionRequest& request) {
  const RequestKey key{request.conversationID, request.requestID};
  bool isNew = false;
  bool reportBound = false;
  decltype(callbacks_.onQuestion) onQuestion;
  decltype(callbacks_.onStatus) onStatus;
  {
    std::lock_guard lock(mu_);
    if (!isCurrent(generation)) return;
    // At the bound only unknown questions are turned away, and they are not entered in
    // seenRequests_, so a later change that still lists one can deliver it once there is room.
    if (activeRequests_.size() >= kMaxOpenRequests && !seenRequests_.contains(key)) {
      // The exchange gives the earlier value, so the status line appears for the first refusal and
      // not for each one. Accepting or refreshing a request re-arms it.
      reportBound = !std::exchange(overBound_, true);
      onStatus = callbacks_.onStatus;
    } else {
      overBound_ = false;
      // A new key is stored and delivered, a known one still active only has its content replaced,
      // and a known one no longer active is ignored.
      isNew = seenRequests_.insert(key).second;
      // A question that closed is never delivered again while we run.
      if (!isNew && !activeRequests_.contains(key)) return;
      activeRequests_[key] = request;
      onQuestion = callbacks_.onQuestion;
    }
  }
  if (reportBound && onStatus) {
    onStatus("Codex Desktop 待回答的问题超过 " + std::to_string(kMaxOpenRequests) + " 个，新的问题请在 Codex 中回答");
  }
  if (isNew && onQuestion) onQuestion(request);
}

// ---------------------------------------------------------------- helpers

Result<std::string, CodexDesktopIPCError> CodexDesktopIPCConnector::socketPath(
    const std::string& home, const std::string& temporaryDirectory, uid_t uid,
    const std::string& sharedTemporaryDirectory) {
  auto found = findSocket(home, temporaryDirectory, uid, sharedTemporaryDirectory);
  if (!found.ok()) return Err(found.error());
  // Only the name is handed out; the descriptor that holds the entry closes on return.
  // connectionLoop() uses findSocket() to keep both.
  return std::move(found.value().path);
}

Result<CodexDesktopIPCConnector::SocketFile, CodexDesktopIPCError> CodexDesktopIPCConnector::findSocket(
    const std::string& home, const std::string& temporaryDirectory, uid_t uid,
    const std::string& sharedTemporaryDirectory) {
  const std::string id = std::to_string(uid);
  // Tried in this order. For uid 1000, home /home/u and /tmp for both folders they are
  // /home/u/.codex/ipc/ipc.sock, /tmp/codex-ipc-1000.sock and /tmp/codex-ipc/ipc-1000.sock.
  const std::string candidates[] = {
      joined(home, ".codex/ipc/ipc.sock"),
      joined(sharedTemporaryDirectory, "codex-ipc-" + id + ".sock"),
      joined(temporaryDirectory, "codex-ipc/ipc-" + id + ".sock"),
  };
  std::optional<CodexDesktopIPCError> passedOver;  // the first thing skipped
  // One look at the accounts serves the three walks.
  AccountLookup::Operation accounts;
  for (const auto& candidate : candidates) {
    auto entry = resolveCandidate(candidate, uid, accounts);
    if (entry.kind == CandidateEntry::Kind::Missing) continue;
    if (entry.kind == CandidateEntry::Kind::Refused) {
      // Only the first reason is kept, and it is reported only when no later candidate can be
      // used.
      if (!passedOver) {
        passedOver = CodexDesktopIPCError(Code::SocketOwnerMismatch, candidate + ": " + entry.path);
        passedOver->reason = std::move(entry.reason);
      }
      continue;
    }
    std::optional<CodexDesktopIPCError> wrong;
    if (!S_ISSOCK(entry.status.st_mode)) {
      wrong = CodexDesktopIPCError(Code::InvalidSocket, entry.path);
    } else if (entry.status.st_uid != uid) {
      wrong = CodexDesktopIPCError(Code::SocketOwnerMismatch, entry.path);
    }
    // In a folder where others cannot make names, a wrong entry ends the search with its error,
    // even if a later candidate would do. In a shared one it is merely remembered.
    if (wrong) {
      // What others put beside our socket's name says nothing about where it is.
      if (!entry.inSharedFolder) return Err(*wrong);
      if (!passedOver) passedOver = wrong;
      continue;
    }
    // A path of kSocketPathLimit bytes or more is passed over without a reason, so if nothing else
    // was found the answer is SocketMissing.
    if (entry.path.size() < kSocketPathLimit) return SocketFile{std::move(entry.file), std::move(entry.path)};
  }
  return Err(passedOver.value_or(CodexDesktopIPCError(Code::SocketMissing)));
}

std::string CodexDesktopIPCConnector::userTemporaryDirectory() {
  const char* value = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp, so the result does not depend on the
  // working directory.
  if (value && value[0] == '/') return value;
  return "/tmp";
}

std::vector<std::string> CodexDesktopIPCConnector::boundedConversationIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> bounded;
  // The views point into the strings of `ids`, which outlive this set.
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    // Counts what was accepted, so unusable and repeated identifiers take up no place: with a
    // bound of 2, A, A, B, C gives A and B, in the order given.
    if (bounded.size() == kMaxFollowedConversations) break;
    if (!UnicodeText::isSafeLabel(id, kMaxConversationIDBytes) || !seen.insert(id).second) continue;
    bounded.push_back(id);
  }
  return bounded;
}

// ---------------------------------------------------------------- inspection

bool CodexDesktopIPCConnector::isRunning() const {
  std::lock_guard lock(mu_);
  // True from start() to stop(), also while no connection stands.
  return !stopped_;
}

std::vector<std::string> CodexDesktopIPCConnector::followTargets() const {
  std::lock_guard lock(mu_);
  return desiredFollowConversationIDs_;
}

std::set<std::string> CodexDesktopIPCConnector::followedConversationIDs() const {
  std::lock_guard lock(mu_);
  // Can be smaller than followTargets(): a conversation enters only after an owner has said that
  // it supports following.
  return followingConversationIDs_;
}

std::size_t CodexDesktopIPCConnector::activeRequestCount() const {
  std::lock_guard lock(mu_);
  return activeRequests_.size();
}

std::optional<std::chrono::steady_clock::time_point> CodexDesktopIPCConnector::nextAttemptAt() const {
  std::lock_guard lock(mu_);
  // Holds a time only while the loop waits between two attempts; it is empty when connected,
  // connecting or stopped.
  return nextAttemptAt_;
}

}  // namespace velmoran::desktop_bridge
