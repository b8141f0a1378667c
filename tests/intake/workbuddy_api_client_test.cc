/*
 * Exercises WorkBuddyAPIClient end to end against an HTTPS server running on a thread inside the
 * test process. A test queues canned replies, calls the client, then checks both the decoded
 * result and the requests the server recorded. Replies are handed out in queue order, so they must
 * be queued in the order of the calls that will consume them. The queue and the request log are
 * shared between the test thread and the server thread under one mutex. Certificates are generated
 * once for the suite, while each test gets its own server with an empty queue and log.
 */
#include "intake/workbuddy_api_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_http_server.h"
#include "support/temp_home.h"

namespace velmoran::intake {
namespace {

using Code = WorkBuddyAPIError::Code;
// Distinctive text, so that a plain substring search of an error's description and detail shows
// whether the token leaked into it.
constexpr const char* kToken = "tok-5ecret-value";

// One HTTP request as the server read it; header names lower-cased.
struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

// What the server sends back for one request. extraHeaders is pasted unchanged between the status
// line and the fixed headers, so a non-empty value must carry its own trailing CRLF, as the
// redirect case does.
struct CannedReply {
  int status = 200;
  std::string body;
  std::string extraHeaders;
};

// A one-connection-at-a-time HTTPS server on 127.0.0.1 with the given
// certificate, answering each request with the next queued reply.
class LocalHttpsServer {
 public:
  // Setup problems are reported with ADD_FAILURE because gtest's ASSERT macros cannot be used in a
  // constructor. An early return leaves the thread unstarted, which the destructor allows for with
  // joinable(). The thread starts last, in the constructor body, when the context, the listener
  // and all members it uses are ready.
  LocalHttpsServer(const std::string& certFile, const std::string& keyFile) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "server certificate not usable";
      return;
    }
    const testing::LoopbackListener listener = testing::listenOnLoopback();
    if (listener.descriptor < 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    listener_ = listener.descriptor;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }

  // The order matters: the flag and the shutdown end the accept loop, the join waits for a
  // connection still being served, and only then are the socket and the TLS context released,
  // since the thread uses both.
  ~LocalHttpsServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void queue(CannedReply reply) {
    const std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }

  // Returns a copy taken under the lock, so a test can inspect it while the server thread keeps
  // running.
  std::vector<SeenRequest> requests() const {
    const std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown of the listener makes accept4 fail, and that ends the thread.
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A client that rejects the certificate makes the handshake fail, so handle() is not reached
      // and nothing is logged. The certificate test relies on this when it expects empty request
      // lists.
      if (SSL_accept(ssl) == 1) handle(ssl);
      // OpenSSL keeps errors in a per-thread queue; clearing it stops a failed handshake from
      // leaving entries behind for the next connection on this thread.
      ERR_clear_error();
      // SSL_set_fd does not hand over ownership of the descriptor, so freeing the SSL object
      // leaves the socket open and it is closed separately.
      SSL_free(ssl);
      ::close(fd);
    }
  }

  void handle(SSL* ssl) {
    std::string data;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos;
    // A read may end anywhere, so bytes are collected until the blank line that closes the headers
    // shows up. A peer that closes or fails earlier leaves no logged request and uses up no reply.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    SeenRequest request;
    std::size_t lineEnd = data.find("\r\n");
    const std::string requestLine = data.substr(0, lineEnd);
    request.method = requestLine.substr(0, requestLine.find(' '));
    // The target lies between the first and the last space. For "GET /x HTTP/1.1" the method has 3
    // characters and the last space is at 6, so 6 - 3 - 1 = 2 characters are taken from index 4,
    // giving "/x".
    request.target = requestLine.substr(request.method.size() + 1, requestLine.rfind(' ') - request.method.size() - 1);
    // lineEnd is the CRLF before the header line being read. headerEnd is the CRLF that ends the
    // last header, so the loop stops there, and does not run at all when there are no headers.
    while (lineEnd < headerEnd) {
      const std::size_t next = data.find("\r\n", lineEnd + 2);
      const std::string line = data.substr(lineEnd + 2, next - lineEnd - 2);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Skips the colon and the one space after it. The min covers a header with an empty value
      // and no space: "Accept:" has 7 characters and colon + 2 is 8, so the value becomes an empty
      // string instead of substr throwing.
      request.headers[name] = line.substr(std::min(line.size(), colon + 2));
      lineEnd = next;
    }
    const std::size_t length = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    // The reads above may already have taken in part or all of the body, so it starts with
    // whatever followed the blank line, and only the remainder up to Content-Length is read.
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < length) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    // Stays in effect when the queue is empty, so a call without a queued reply gets a 500 instead
    // of hanging.
    CannedReply reply{500, "no reply queued", ""};
    {
      const std::lock_guard lock(mu_);
      // The request is logged before the response is written, so once a client call has returned
      // an answer, requests() includes its request.
      requests_.push_back(std::move(request));
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    // Connection: close matches the one-request-per-connection loop in serve(); the client has to
    // open a new connection for its next call.
    const std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Canned\r\n" + reply.extraHeaders +
                                 "Content-Type: application/json\r\nContent-Length: " +
                                 std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    SSL_write(ssl, response.data(), static_cast<int>(response.size()));
    SSL_shutdown(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;  // guards replies_ and requests_
  std::deque<CannedReply> replies_;
  std::vector<SeenRequest> requests_;
};

// Self-signed certificates made once for the suite with the openssl tool.
class WorkBuddyAPIClientTest : public ::testing::Test {
 protected:
  // Runs before any fixture object is built, which server_ depends on: its initializer already
  // reads the "trusted" files under home_.
  static void SetUpTestSuite() {
    // As in the application: a peer that hangs up mid-write is an error
    // return, not a signal (the untrusted-certificate cases do that).
    std::signal(SIGPIPE, SIG_IGN);
    home_ = new testing::TempHome();
    makeCertificate("trusted", "IP:127.0.0.1");
    makeCertificate("otherhost", "DNS:workbuddy.invalid");
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  // The subject alternative name decides which host the certificate is valid for. "trusted" names
  // the IP address the server listens on, while "otherhost" names a DNS name that no test connects
  // to. Being self-signed, each certificate also serves as its own CA file.
  static void makeCertificate(const std::string& name, const std::string& subjectAltName) {
    const std::string base = home_->path() + "/" + name;
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=velmoran-test -addext subjectAltName=" + subjectAltName +
                                " -keyout " + base + ".key -out " + base + ".pem >/dev/null 2>&1";
    // openssl's output is discarded, so the failing command itself is printed to allow running it
    // by hand.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static std::string cert(const std::string& name) { return home_->path() + "/" + name + ".pem"; }
  static std::string key(const std::string& name) { return home_->path() + "/" + name + ".key"; }

  // caFile is the PEM file to trust; an empty string leaves the client with the system store.
  WorkBuddyAPIClient client(const std::string& base, const std::string& caFile) {
    auto made = WorkBuddyAPIClient::create(kToken, {base, caFile});
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }

  static testing::TempHome* home_;
  LocalHttpsServer server_{cert("trusted"), key("trusted")};
};

testing::TempHome* WorkBuddyAPIClientTest::home_ = nullptr;

TEST_F(WorkBuddyAPIClientTest, RequestsCarryThePathsAndHeaders) {
  // The base has a trailing slash on purpose: the expected targets below contain a single slash
  // between "/base" and "openapi".
  auto api = client(server_.origin() + "/base/", cert("trusted"));
  server_.queue({200, R"({"code":0,"data":{"online":true}})", ""});
  server_.queue({200, R"({"code":0,"data":{"message_id":"m-9"}})", ""});
  // The first task leaves out its name and the second has it as null; both must be read as no
  // name. The unknown "extra" field in the next reply must be ignored.
  server_.queue({200, R"({"tasks":[{"task_id":"t1","status":"working","updated_at":"2025-03-01T08:15:30Z"},)"
                      R"({"task_id":"t2","status":"idle","name":null}]})", ""});
  server_.queue({200, R"({"task_id":"任务-1_a","status":"completed","name":"n","extra":1})", ""});

  const auto online = api.localAssistantOnline();
  ASSERT_TRUE(online.ok()) << online.error().detail;
  EXPECT_TRUE(*online);
  const std::map<std::string, WorkBuddyAnswer> answers = {{"q_1", WorkBuddyAnswer::single("yes")}};
  const auto sent = api.sendPermissionResponse("r1", answers);
  ASSERT_TRUE(sent.ok()) << sent.error().detail;
  EXPECT_EQ(*sent, "m-9");
  // Both arguments are out of range and are expected to be clamped rather than refused: page 0
  // becomes 1 and size 500 becomes 100 in the target checked below.
  const auto list = api.tasks(0, 500);
  ASSERT_TRUE(list.ok()) << list.error().detail;
  ASSERT_EQ(list->size(), 2u);
  // 1740816930000 is 2025-03-01T08:15:30Z in milliseconds: midnight is 1740787200 s, plus 8 h
  // (28800 s), plus 15 min 30 s (930 s).
  EXPECT_EQ((*list)[0], (WorkBuddyTaskSnapshot{"t1", "working", std::nullopt, Instant::fromMillis(1740816930000)}));
  EXPECT_EQ((*list)[1], (WorkBuddyTaskSnapshot{"t2", "idle", std::nullopt, std::nullopt}));
  const auto one = api.task("任务-1_a");
  ASSERT_TRUE(one.ok()) << one.error().detail;
  EXPECT_EQ(one->status, "completed");
  EXPECT_EQ(one->name, "n");

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 4u);
  struct Want {
    const char* method;
    const char* target;
  };
  const Want kWant[] = {
      {"GET", "/base/openapi/v2/localassistant"},
      {"POST", "/base/openapi/v2/localassistant/message"},
      {"GET", "/base/openapi/v2/tasks?page=1&size=100"},
      {"GET", "/base/openapi/v2/tasks/%e4%bb%bb%e5%8a%a1-1_a"},  // libcurl writes lower-case hex
  };
  // The size assertion above keeps the index within kWant. Only the POST, at index 1, may carry a
  // content type.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(kWant[i].target);
    EXPECT_EQ(seen[i].method, kWant[i].method);
    EXPECT_EQ(seen[i].target, kWant[i].target);
    EXPECT_EQ(seen[i].headers.at("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(seen[i].headers.at("accept"), "application/json");
    EXPECT_EQ(seen[i].headers.count("content-type"), i == 1 ? 1u : 0u);
  }
  EXPECT_EQ(seen[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[1].body, WorkBuddyProjector::localAssistantPermissionResponse("r1", answers).value());
}

TEST_F(WorkBuddyAPIClientTest, TaskEventsProjectEachUsableTask) {
  auto api = client(server_.origin(), cert("trusted"));
  server_.queue({200, R"({"tasks":[{"task_id":"t1","status":"failed"},{"task_id":"t2","status":"paused"},)"
                      R"({"task_id":"t3","status":"idle","updated_at":"2025-03-01T08:15:30Z"}]})", ""});
  // 69 seconds later than the updated_at of t3, so an event stamped with now can be told apart
  // from one stamped with the task's own time.
  const Instant now = Instant::fromMillis(1'740'816'999'000);
  const auto events = api.taskEvents(3, 7, now);
  ASSERT_TRUE(events.ok()) << events.error().detail;
  // The "paused" task yields no event, yet it does not make the whole call fail. t1 has no
  // updated_at, so its event takes the time passed in.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].sessionID, "t1");
  EXPECT_EQ((*events)[0].occurredAt, now);
  EXPECT_EQ((*events)[0].payload.at("error_code"), "workbuddy_failed");
  EXPECT_EQ((*events)[1].sessionID, "t3");
  EXPECT_EQ(server_.requests().at(0).target, "/openapi/v2/tasks?page=3&size=7");
}

TEST_F(WorkBuddyAPIClientTest, BadAnswersFromTheServiceBecomeErrors) {
  enum class Call { Online, Send, Tasks, Task };
  struct Case {
    const char* name;
    Call call;
    CannedReply reply;
    Code want;
  };
  // Several replies carry a usable body next to the defect, so a client that skipped the check
  // would succeed and fail the test: the first has online true beside code 40001, the second a
  // complete answer under a 404. Broken JSON or wrongly typed fields give Decoding, while a bad
  // HTTP status or a send reply lacking data gives InvalidResponse.
  const Case kCases[] = {
      {"remote code", Call::Online, {200, R"({"code":40001,"data":{"online":true}})", ""}, Code::Remote},
      {"not found, body ignored", Call::Online, {404, R"({"code":0,"data":{"online":true}})", ""},
       Code::InvalidResponse},
      {"server error", Call::Tasks, {503, "", ""}, Code::InvalidResponse},
      {"redirect not followed", Call::Online, {302, "", "Location: https://127.0.0.1:1/elsewhere\r\n"},
       Code::InvalidResponse},
      {"not JSON", Call::Online, {200, "<html>", ""}, Code::Decoding},
      {"code as text", Call::Online, {200, R"({"code":"0"})", ""}, Code::Decoding},
      {"code missing", Call::Send, {200, R"({"data":{"message_id":"m"}})", ""}, Code::Decoding},
      {"online not boolean", Call::Online, {200, R"({"code":0,"data":{"online":"yes"}})", ""}, Code::Decoding},
      {"send without data", Call::Send, {200, R"({"code":0})", ""}, Code::InvalidResponse},
      {"message id a number", Call::Send, {200, R"({"code":0,"data":{"message_id":5}})", ""}, Code::Decoding},
      {"task list not a list", Call::Tasks, {200, R"({"tasks":{}})", ""}, Code::Decoding},
      {"task without status", Call::Tasks, {200, R"({"tasks":[{"task_id":"a"}]})", ""}, Code::Decoding},
      {"date with fraction", Call::Task,
       {200, R"({"task_id":"a","status":"idle","updated_at":"2025-03-01T08:15:30.5Z"})", ""}, Code::Decoding},
      {"date without zone", Call::Task,
       {200, R"({"task_id":"a","status":"idle","updated_at":"2025-03-01T08:15:30"})", ""}, Code::Decoding},
      {"body is an array", Call::Task, {200, "[]", ""}, Code::Decoding},
  };
  auto api = client(server_.origin(), cert("trusted"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.queue(c.reply);
    std::optional<WorkBuddyAPIError> error;
    switch (c.call) {
      case Call::Online:
        if (auto r = api.localAssistantOnline(); !r) error = r.error();
        break;
      case Call::Send:
        if (auto r = api.sendPermissionResponse("r1", {{"q_1", WorkBuddyAnswer::single("yes")}}); !r) error = r.error();
        break;
      case Call::Tasks:
        if (auto r = api.tasks(); !r) error = r.error();
        break;
      case Call::Task:
        if (auto r = api.task("a"); !r) error = r.error();
        break;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, c.want);
    EXPECT_EQ(error->description().find(kToken), std::string::npos);
    EXPECT_EQ(error->detail.find(kToken), std::string::npos);
  }
  // One request per case: a client that retried after a bad answer would raise the count and also
  // take the reply meant for the next case.
  EXPECT_EQ(server_.requests().size(), std::size(kCases));
}

TEST_F(WorkBuddyAPIClientTest, AnAnswerOfTooManyValuesIsRefusedAndALargeOrdinaryOneIsRead) {
  auto api = client(server_.origin(), cert("trusted"));
  // 920 KB of empty objects beside one task: 25 MiB once built.
  std::string hostile = R"({"tasks":[{"task_id":"t0","status":"idle","x":[{})";
  // One empty object is already in the text, so starting at 1 brings the total to exactly
  // kMaxResponseValues. The surrounding objects, arrays and strings then push the document over
  // the limit.
  for (std::uint64_t i = 1; i < WorkBuddyAPIClient::kMaxResponseValues; ++i) hostile += ",{}";
  hostile += "]}]}";
  server_.queue({200, hostile, ""});
  const auto refused = api.tasks();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, Code::Decoding);
  // The reported count is the limit plus one, so parsing has to stop at the first value too many
  // instead of counting the whole document.
  EXPECT_EQ(refused.error().detail,
            (CanonicalJsonError{CanonicalJsonError::Code::TooManyValues, WorkBuddyAPIClient::kMaxResponseValues + 1})
                .description());

  // A page of 100 tasks with long texts and steps the client does not read: 7.9 MB.
  std::string ordinary = R"({"tasks":[)";
  for (int task = 0; task < 100; ++task) {
    if (task > 0) ordinary += ',';
    ordinary += R"({"task_id":"t)" + std::to_string(task) + R"(","status":"working","detail":")" +
                std::string(70'000, 'd') + R"(","steps":[)";
    // Each task holds 5 values of its own plus 200 steps of 3, so 605, and the page about 60,500
    // without counting keys. It is far larger in bytes than the refused answer but has far fewer
    // values, which shows that the two limits work separately.
    for (int step = 0; step < 200; ++step) {
      ordinary += (step > 0 ? "," : "") + std::string(R"({"at":"2025-03-01T08:15:30Z","kind":"tool"})");
    }
    ordinary += "]}";
  }
  ordinary += "]}";
  ASSERT_LE(ordinary.size(), WorkBuddyAPIClient::kMaxResponseBytes);
  server_.queue({200, ordinary, ""});
  const auto read = api.tasks(1, 100);
  ASSERT_TRUE(read.ok()) << read.error().detail;
  ASSERT_EQ(read->size(), 100u);
  EXPECT_EQ(read->back().taskID, "t99");
}

TEST_F(WorkBuddyAPIClientTest, ErrorsDescribeThemselvesInTheServicesWords) {
  auto api = client(server_.origin(), cert("trusted"));
  server_.queue({200, R"({"code":40001})", ""});
  const auto online = api.localAssistantOnline();
  ASSERT_FALSE(online.ok());
  EXPECT_EQ(online.error().description(), "WorkBuddy API error 40001.");
  const WorkBuddyAPIError invalidToken{Code::InvalidToken, 0, ""};
  const WorkBuddyAPIError invalidResponse{Code::InvalidResponse, 0, ""};
  EXPECT_EQ(invalidToken.description(), "WorkBuddy access token is missing or invalid.");
  EXPECT_EQ(invalidResponse.description(), "WorkBuddy returned an invalid response.");
}

TEST_F(WorkBuddyAPIClientTest, OnlineIsFalseWithoutData) {
  auto api = client(server_.origin(), cert("trusted"));
  // A missing data object, a null one and an explicit false all mean offline and are not errors. A
  // send reply without data, by contrast, is refused in the bad-answer test.
  for (const char* body : {R"({"code":0})", R"({"code":0,"data":null})", R"({"code":0,"data":{"online":false}})"}) {
    SCOPED_TRACE(body);
    server_.queue({200, body, ""});
    const auto online = api.localAssistantOnline();
    ASSERT_TRUE(online.ok()) << online.error().detail;
    EXPECT_FALSE(*online);
  }
}

TEST_F(WorkBuddyAPIClientTest, UnusableArgumentsFailBeforeAnyRequest) {
  // Empty, one byte over the limit, containing a line break, and containing a zero-width space
  // (U+200B) in UTF-8. A line break could otherwise split the Authorization header.
  for (const std::string& token : {std::string(), std::string(8193, 'a'), std::string("a\nb"), std::string("a\xE2\x80\x8B")}) {
    const auto made = WorkBuddyAPIClient::create(token, {server_.origin(), cert("trusted")});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().code, Code::InvalidToken);
  }
  // Marks the boundary: 8192 bytes is accepted, 8193 is not.
  EXPECT_TRUE(WorkBuddyAPIClient::create(std::string(8192, 'a'), {server_.origin(), cert("trusted")}).ok());

  auto api = client(server_.origin(), cert("trusted"));
  // The id becomes a path segment, so characters such as a slash or dots that could change the
  // path are refused. Non-ASCII letters are allowed, as the first test shows.
  for (const std::string& id : {std::string("a/b"), std::string("a b"), std::string(), std::string(161, 'a'),
                                std::string("a.b"), std::string("..")}) {
    SCOPED_TRACE(id);
    const auto got = api.task(id);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, Code::InvalidResponse);
  }
  // "q1" differs from the accepted "q_1" only by the underscore, and that alone must stop the call
  // before anything is sent.
  const auto sent = api.sendPermissionResponse("r1", {{"q1", WorkBuddyAnswer::single("yes")}});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().code, Code::InvalidResponse);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WorkBuddyAPIClientTest, RefusesPlainHttpAndUntrustedCertificates) {
  // Cuts off the scheme and host but keeps the colon, leaving for example ":40123", ready to be
  // appended to the hosts below.
  const std::string port = server_.origin().substr(std::string("https://127.0.0.1").size());
  // Besides the wrong or missing scheme, a base with user credentials, with a query or without a
  // host is refused too, already in create().
  for (const std::string& origin : {"http://127.0.0.1" + port, "ftp://127.0.0.1" + port, "127.0.0.1" + port,
                                    "https://user:pw@127.0.0.1" + port, "https://127.0.0.1" + port + "/?x=1",
                                    std::string("https://")}) {
    SCOPED_TRACE(origin);
    const auto made = WorkBuddyAPIClient::create(kToken, {origin, cert("trusted")});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().code, Code::InsecureOrigin);
  }

  // The system store does not know the test's certificate; the other
  // certificate is trusted but names a different host.
  LocalHttpsServer wrongHost(cert("otherhost"), key("otherhost"));
  struct Case {
    const char* name;
    std::string origin;
    std::string caFile;
  };
  const Case kCases[] = {
      {"unknown authority", server_.origin(), ""},
      {"trusted for another host", wrongHost.origin(), cert("otherhost")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both servers hold a good answer, so if the client let a bad certificate through, the call
    // would succeed and the test would fail.
    server_.queue({200, R"({"code":0,"data":{"online":true}})", ""});
    wrongHost.queue({200, R"({"code":0,"data":{"online":true}})", ""});
    const auto online = client(c.origin, c.caFile).localAssistantOnline();
    ASSERT_FALSE(online.ok());
    EXPECT_EQ(online.error().code, Code::Transport);
    EXPECT_EQ(online.error().detail.find(kToken), std::string::npos);
  }
  EXPECT_TRUE(server_.requests().empty()) << "nothing may be sent before the certificate is verified";
  EXPECT_TRUE(wrongHost.requests().empty());
}

}  // namespace
}  // namespace velmoran::intake
