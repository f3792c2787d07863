// The assistant chat client in virtual time over a scripted transport: the status table, the
// photo capability check with its one repeat, the request shapes and the answer readers.
#include <gtest/gtest.h>

#include <deque>

#include "app/api_fakes.h"
#include "common/json_read.h"
#include "core/async/completer.h"
#include "core/chat/chat_api.h"
#include "core/model/failures.h"
#include "core/net/api_options.h"
#include "core/net/http_client.h"
#include "core/net/url.h"

namespace vesk {
namespace {

using test::Outcome;
using test::ScriptedAdapter;

// Both messages are plain char pointers, and two of those cannot be joined with +, so a
// std::string has to take part wherever they are built into a body.
const char* kMessageA =
    R"({"id":1,"role":"user","content":"hi","created_at":"2025-03-01T10:00:00Z"})";
const char* kMessageB =
    R"({"id":2,"role":"assistant","content":"hello","created_at":"2025-03-01T10:00:01Z"})";

// The actions are spliced in as raw JSON, which lets a test send malformed ones. An empty argument
// leaves the member out altogether.
std::string sendAnswer(const std::string& actions = "") {
  std::string out = std::string(R"({"session_id":5,"user_message":)") + kMessageA +
                    R"(,"assistant_message":)" + kMessageB;
  if (!actions.empty()) out += R"(,"actions":)" + actions;
  return out + "}";
}

Outcome withHeader(int status, const std::string& name, const std::string& value) {
  Outcome o = Outcome::status(status);
  o.response.headers.set(name, value);
  return o;
}

// Runs ChatApi over a queue of scripted answers. The adapter takes one answer for each request and
// logs the request with its virtual time, so the tests can check what was sent, in which order and
// when.
class ChatApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ = std::make_shared<ScriptedAdapter>(clock_, [this](const net::HttpRequest&) {
      // An unscripted request gets 599 instead of reading an empty queue, so it shows up as a
      // wrong code or an extra log entry.
      if (answers_.empty()) return Outcome::status(599);
      Outcome o = answers_.front();
      answers_.pop_front();
      return o;
    });
    net::ClientDefaults defaults;
    // The base address already holds /v1, which is why the expected paths start with it.
    defaults.baseUrl = "https://api.test/v1";
    api_ = std::make_shared<ChatApi>(net::HttpClient::create(adapter_, defaults), &clock_);
  }

  // Appends to what is still queued, so several calls add up in order: SendPath queues the
  // capability answer first and the reply second.
  void script(std::initializer_list<Outcome> outcomes) {
    answers_.insert(answers_.end(), outcomes.begin(), outcomes.end());
  }

  // Runs only what is due at the current virtual time. A call that waits for a timer or a hung
  // answer comes back pending, and the test has to advance the clock or cancel.
  template <class T>
  auto start(Task<T> task) {
    auto done = launch(std::move(task));
    clock_.runPending();
    return done;
  }

  // Returns the exception as a copy, so it can be examined after the completer is gone. Any other
  // exception type is not caught and fails the test by itself.
  template <class C>
  ChatApiException failure(C done) {
    EXPECT_TRUE(done.isCompleted());
    try {
      done.peek();
    } catch (const ChatApiException& e) {
      return e;
    }
    ADD_FAILURE() << "the call did not fail with ChatApiException";
    // Stands in after the recorded failure, so that the caller's further checks have something to
    // read.
    return ChatApiException(ChatErrorCode::unknown, "none");
  }

  // Leaves out host and query. An index beyond the log throws from at(), and an address that
  // cannot be parsed gives an empty path.
  std::string path(size_t i) const {
    auto url = net::Url::parse(adapter_->log.at(i).request.url);
    return url ? url->path : "";
  }
  // A missing or unreadable body becomes a JSON null, so a comparison with an expected member
  // fails instead of the parser throwing.
  nlohmann::json body(size_t i) const {
    auto parsed = json::parse(adapter_->log.at(i).request.body.value_or(""));
    return parsed ? *parsed : nlohmann::json();
  }

  // The context is always given, since a photo without one fails before any request. The bytes are
  // filler: only their number matters for the capability check.
  Completer<SendMessageResult> sendPhoto(size_t bytes) {
    return start(
        api_->send("tok", 7, {}, "", ChatContext{{"platform", "linux"}}, std::string(bytes, 'x')));
  }

  VirtualScheduler clock_;
  std::deque<Outcome> answers_;
  std::shared_ptr<ScriptedAdapter> adapter_;
  std::shared_ptr<ChatApi> api_;
};

// One answer of the server and the exception it must turn into. retryAfter is in seconds and is
// empty when the header is missing or not usable.
struct StatusCase {
  const char* name;
  Outcome answer;
  ChatErrorCode code;
  std::string message;
  std::optional<int64_t> retryAfter;
};

// GoogleTest finds this through argument-dependent lookup and prints the case name in failure
// messages instead of the bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class StatusTable : public ChatApiTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTable, EveryUnexpectedStatusBecomesItsCode) {
  const StatusCase& c = GetParam();
  script({c.answer});
  // A text without context or photo makes a single request, so the scripted status is the answer
  // to the send itself.
  ChatApiException e = failure(start(api_->send("tok", 7, {}, "hi", std::nullopt, std::nullopt)));
  EXPECT_EQ(e.code(), c.code);
  EXPECT_EQ(e.message(), c.message);
  EXPECT_EQ(e.retryAfter(), c.retryAfter);
  // what() combines code and message in one text, so a change to either format shows here.
  EXPECT_EQ(std::string(e.what()), "ChatApiException(" + toString(c.code) + ", " + c.message + ")");
}

// 503 means that the chat is not configured, while 502 and 504 are passing upstream trouble. Even
// 201 is refused, as success is tied to the expected status and not to the whole 2xx range. A
// retry-after counts only as a whole number that is not negative: 17 is kept, while 1.5, -3 and a
// date leave the delay empty without changing the code. The names become parts of test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Chat, StatusTable,
    ::testing::Values(
        StatusCase{"unauthorized", Outcome::status(401), ChatErrorCode::unauthorized,
                   "Access token rejected", std::nullopt},
        StatusCase{"too_large", Outcome::status(413), ChatErrorCode::photoTooLarge,
                   "Photo exceeds the upload limit", std::nullopt},
        StatusCase{"rate_no_header", Outcome::status(429), ChatErrorCode::rateLimited,
                   "Too many messages", std::nullopt},
        StatusCase{"rate_17", withHeader(429, "Retry-After", "17"), ChatErrorCode::rateLimited,
                   "Too many messages", 17},
        StatusCase{"rate_fraction", withHeader(429, "retry-after", "1.5"),
                   ChatErrorCode::rateLimited, "Too many messages", std::nullopt},
        StatusCase{"rate_negative", withHeader(429, "retry-after", "-3"),
                   ChatErrorCode::rateLimited, "Too many messages", std::nullopt},
        StatusCase{"rate_date", withHeader(429, "retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"),
                   ChatErrorCode::rateLimited, "Too many messages", std::nullopt},
        StatusCase{"bad_gateway", Outcome::status(502), ChatErrorCode::upstream,
                   "AI is temporarily unavailable", std::nullopt},
        StatusCase{"gateway_timeout", Outcome::status(504), ChatErrorCode::upstream,
                   "AI is temporarily unavailable", std::nullopt},
        StatusCase{"unavailable", Outcome::status(503), ChatErrorCode::unconfigured,
                   "AI chat is not configured", std::nullopt},
        StatusCase{"other", Outcome::status(500), ChatErrorCode::unknown, "HTTP 500", std::nullopt},
        StatusCase{"created", Outcome::status(201), ChatErrorCode::unknown, "HTTP 201",
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A photo of the given size, the answers to the capability requests in order, and either the
// failure expected or none when the upload goes through.
struct PhotoCase {
  const char* name;
  size_t bytes;
  std::vector<Outcome> capability;
  std::optional<ChatErrorCode> code;  // none: the photo is sent
  std::string message;
  size_t requests;  // capability requests, plus the send when it passes
  int64_t atMs;     // when the last request went out
};

void PrintTo(const PhotoCase& c, std::ostream* out) { *out << c.name; }

class PhotoCheck : public ChatApiTest, public ::testing::WithParamInterface<PhotoCase> {};

TEST_P(PhotoCheck, DecidesBeforeTheUpload) {
  const PhotoCase& c = GetParam();
  for (const auto& o : c.capability) answers_.push_back(o);
  // Queued only when the photo should pass. If the check lets a photo through by mistake, the
  // upload meets 599 and the number of requests is off by one.
  if (!c.code) answers_.push_back(Outcome::ok(sendAnswer()));
  auto done = sendPhoto(c.bytes);
  // Longer than the 2000 ms before the repeated capability request, so that each case has ended by
  // now.
  clock_.advance(5'000);
  ASSERT_TRUE(done.isCompleted());
  if (c.code) {
    ChatApiException e = failure(done);
    EXPECT_EQ(e.code(), *c.code);
    EXPECT_EQ(e.message(), c.message);
  } else {
    EXPECT_NO_THROW(done.peek());
    // The check and the upload share one path and differ only in the method, GET first and POST
    // last.
    EXPECT_EQ(path(adapter_->log.size() - 1), "/v1/chat/auto/photo");
    EXPECT_EQ(adapter_->log.back().request.method, "POST");
  }
  ASSERT_EQ(adapter_->log.size(), c.requests);
  // front() and back() are undefined on an empty log, and photos refused by size alone send
  // nothing.
  if (c.requests > 0) {
    EXPECT_EQ(adapter_->log.front().request.method, "GET");
    EXPECT_EQ(path(0), "/v1/chat/auto/photo");
    // The capability request carries neither the token nor the account. Only the upload does.
    EXPECT_FALSE(adapter_->log.front().request.headers.has("Authorization"));
    EXPECT_FALSE(adapter_->log.front().request.options.has("accountId"));
    EXPECT_EQ(adapter_->log.back().atMs, c.atMs);
  }
}

// The local limit is 20 * 1048576 = 20971520 bytes, inclusive. An empty photo or one byte more
// fails without a request. Next the server's max_bytes applies, also inclusive: 1048576 passes and
// 1048577 does not. A 502 or 503 is asked again once, 2000 ms later, and the second answer
// decides, so 502 then 404 means that photos are unavailable. A transport failure is not repeated.
// A max_bytes that is zero, negative, a text or missing is an invalid capability and not a limit
// of zero.
INSTANTIATE_TEST_SUITE_P(
    Chat, PhotoCheck,
    ::testing::Values(
        PhotoCase{
            "empty", 0, {}, ChatErrorCode::photoTooLarge, "Photo exceeds the upload limit", 0, 0},
        PhotoCase{"over_20_MiB",
                  20'971'521,
                  {},
                  ChatErrorCode::photoTooLarge,
                  "Photo exceeds the upload limit",
                  0,
                  0},
        PhotoCase{"exactly_20_MiB",
                  20'971'520,
                  {Outcome::ok(R"({"max_bytes":20971520})")},
                  std::nullopt,
                  "",
                  2,
                  0},
        PhotoCase{"repeat_after_503",
                  1'048'576,
                  {Outcome::status(503), Outcome::ok(R"({"max_bytes":1048576})")},
                  std::nullopt,
                  "",
                  3,
                  2'000},
        PhotoCase{"one_byte_over_after_503",
                  1'048'577,
                  {Outcome::status(503), Outcome::ok(R"({"max_bytes":1048576})")},
                  ChatErrorCode::photoTooLarge,
                  "Photo exceeds the upload limit",
                  2,
                  2'000},
        PhotoCase{"503_twice",
                  10,
                  {Outcome::status(503), Outcome::status(503)},
                  ChatErrorCode::unconfigured,
                  "AI chat is not configured",
                  2,
                  2'000},
        PhotoCase{"502_then_404",
                  10,
                  {Outcome::status(502), Outcome::status(404)},
                  ChatErrorCode::photosUnavailable,
                  "Photo messages are not available",
                  2,
                  2'000},
        PhotoCase{"max_zero",
                  10,
                  {Outcome::ok(R"({"max_bytes":0})")},
                  ChatErrorCode::upstream,
                  "Invalid photo capability",
                  1,
                  0},
        PhotoCase{"max_negative",
                  10,
                  {Outcome::ok(R"({"max_bytes":-5})")},
                  ChatErrorCode::upstream,
                  "Invalid photo capability",
                  1,
                  0},
        PhotoCase{"max_text",
                  10,
                  {Outcome::ok(R"({"max_bytes":"100"})")},
                  ChatErrorCode::upstream,
                  "Invalid photo capability",
                  1,
                  0},
        PhotoCase{"no_body",
                  10,
                  {Outcome::ok("")},
                  ChatErrorCode::upstream,
                  "Invalid photo capability",
                  1,
                  0},
        PhotoCase{"not_found",
                  10,
                  {Outcome::status(404)},
                  ChatErrorCode::photosUnavailable,
                  "Photo messages are not available",
                  1,
                  0},
        PhotoCase{"not_allowed",
                  10,
                  {Outcome::status(405)},
                  ChatErrorCode::photosUnavailable,
                  "Photo messages are not available",
                  1,
                  0},
        PhotoCase{"unauthorized",
                  10,
                  {Outcome::status(401)},
                  ChatErrorCode::unauthorized,
                  "Access token rejected",
                  1,
                  0},
        PhotoCase{"transport",
                  10,
                  {Outcome::fail(net::HttpErrorKind::connectionError)},
                  ChatErrorCode::network,
                  "scripted failure",
                  1,
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatApiTest, PhotoWithoutContextFailsBeforeAnyRequest) {
  ChatApiException e =
      failure(start(api_->send("tok", 7, {}, "", std::nullopt, std::string("jpeg"))));
  EXPECT_EQ(e.code(), ChatErrorCode::photosUnavailable);
  EXPECT_EQ(e.message(), "Photo context missing");
  EXPECT_TRUE(adapter_->log.empty());
}

// Which optional parts the send gets, and the path and exact body that must follow from them.
struct PathCase {
  const char* name;
  bool context;
  bool photo;
  std::string path;
  std::string body;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class SendPath : public ChatApiTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SendPath, ChoosesThePathAndWritesTheBodyInOrder) {
  const PathCase& c = GetParam();
  // A photo makes the client ask for the capability first, so that answer has to be queued ahead
  // of the reply.
  if (c.photo) script({Outcome::ok(R"({"max_bytes":100})")});
  script({Outcome::ok(sendAnswer())});
  std::optional<ChatContext> context;
  // The context keeps the order in which its members are given, and the expected bodies rely on
  // it.
  if (c.context) context = ChatContext{{"platform", "linux"}, {"screen", "home"}};
  auto done =
      start(api_->send("tok-1", 42, {}, "hi", context,
                       c.photo ? std::optional<std::string>("\xff\xd8\xff") : std::nullopt));
  EXPECT_NO_THROW(done.peek());
  // The last request is the send. With a photo, the entry before it is the capability request.
  const auto& request = adapter_->log.back().request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(path(adapter_->log.size() - 1), c.path);
  // Compared as raw text, not as parsed JSON, so the order of the members is part of the check.
  EXPECT_EQ(request.body, c.body);
  EXPECT_EQ(request.headers.get("Authorization"), "Bearer tok-1");
  EXPECT_EQ(request.options.get(net::OptionKey<int64_t>{"accountId"}), 42);
  // The send has limits of its own, with three times as long to wait for the answer as for
  // sending: 90 seconds against 30.
  EXPECT_EQ(request.limits.send, std::chrono::milliseconds(30'000));
  EXPECT_EQ(request.limits.receive, std::chrono::milliseconds(90'000));
}

// Without context the plain message path is used, with context the auto path, and with a photo the
// auto photo path. The photo is written in base64: the bytes ff d8 ff split into the six-bit
// values 63, 61, 35 and 63, which are the characters "/9j/".
INSTANTIATE_TEST_SUITE_P(
    Chat, SendPath,
    ::testing::Values(PathCase{"text", false, false, "/v1/chat/message", R"({"content":"hi"})"},
                      PathCase{
                          "context", true, false, "/v1/chat/auto/message",
                          R"({"content":"hi","context":{"platform":"linux","screen":"home"}})"},
                      PathCase{"photo", true, true, "/v1/chat/auto/photo",
                               R"({"content":"hi","context":{"platform":"linux","screen":"home"},)"
                               R"("image_jpeg":"/9j/"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatApiTest, SendWithoutAccountCarriesNoAccountOption) {
  script({Outcome::ok(sendAnswer())});
  auto done = start(api_->send("tok", std::nullopt, {}, "hi", std::nullopt, std::nullopt));
  EXPECT_NO_THROW(done.peek());
  // A missing account leaves the option out. It is not replaced by a zero or an empty value.
  EXPECT_FALSE(adapter_->log.back().request.options.has("accountId"));
}

TEST_F(ChatApiTest, SendReadsMessagesAndActions) {
  script(
      {Outcome::ok(sendAnswer(R"([{"type":"open_url","label":"Pay","value":"https://pay.test/x"},)"
                              R"({"type":"other","label":"L","value":"v"}])"))});
  auto done = start(api_->send("tok", 1, {}, "hi", std::nullopt, std::nullopt));
  // A reference into the result held by done, so done has to stay alive for the checks below.
  const SendMessageResult& r = *done.peek();
  EXPECT_EQ(r.userMessage, (ChatMessage{1, "user", "hi", false}));
  EXPECT_TRUE(r.userMessage.isUser());
  EXPECT_EQ(r.assistantMessage, (ChatMessage{2, "assistant", "hello", false}));
  EXPECT_FALSE(r.assistantMessage.isUser());
  // The action of the type "other" is kept as well, since the reader does not filter by type. The
  // size is asserted before the first element is read.
  ASSERT_EQ(r.actions.size(), 2u);
  EXPECT_EQ(r.actions[0], (ChatAction{"open_url", "Pay", "https://pay.test/x"}));
}

// A body and the kind of failure it must cause. A chat failure means that the body as a whole is
// no JSON object, a format failure that a member inside it is missing or has the wrong type.
struct ReplyCase {
  const char* name;
  std::string body;
  bool chatFailure;  // else a format failure
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class SendReply : public ChatApiTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SendReply, AWrongShapeFailsTheReply) {
  script({Outcome::ok(GetParam().body)});
  auto done = start(api_->send("tok", 1, {}, "hi", std::nullopt, std::nullopt));
  // A pending call would have no failure to look at, so the test stops here in that case.
  ASSERT_TRUE(done.isCompleted());
  if (GetParam().chatFailure) {
    ChatApiException e = failure(done);
    EXPECT_EQ(e.code(), ChatErrorCode::upstream);
    EXPECT_EQ(e.message(), "Invalid reply");
  } else {
    // The chat failure is caught before the general handler, which would otherwise take it for the
    // expected format failure. Reaching the last handler is the success of this branch.
    try {
      done.peek();
      ADD_FAILURE() << "the reply was accepted";
    } catch (const ChatApiException&) {
      ADD_FAILURE() << "a format failure is no chat failure";
    } catch (const std::exception&) {
    }
  }
}

// The first two bodies are no JSON object and give "Invalid reply". The others are objects with
// one fault each: a session id given as text, a message without an id, a time that cannot be read,
// a role that is a number, and an action without a label. One bad member fails the whole reply,
// even when both messages are fine.
INSTANTIATE_TEST_SUITE_P(
    Chat, SendReply,
    ::testing::Values(ReplyCase{"list", "[]", true}, ReplyCase{"not_json", "<html>", true},
                      ReplyCase{"session_text",
                                R"({"session_id":"5","user_message":)" + std::string(kMessageA) +
                                    R"(,"assistant_message":)" + kMessageB + "}",
                                false},
                      ReplyCase{"no_id",
                                R"({"session_id":5,"user_message":{"role":"user","content":"",)"
                                R"("created_at":"2025-03-01T10:00:00Z"},"assistant_message":)" +
                                    std::string(kMessageB) + "}",
                                false},
                      ReplyCase{
                          "bad_time",
                          R"({"session_id":5,"user_message":{"id":1,"role":"user","content":"",)"
                          R"("created_at":"yesterday"},"assistant_message":)" +
                              std::string(kMessageB) + "}",
                          false},
                      ReplyCase{"role_number",
                                R"({"session_id":5,"user_message":{"id":1,"role":3,"content":"",)"
                                R"("created_at":"2025-03-01T10:00:00Z"},"assistant_message":)" +
                                    std::string(kMessageB) + "}",
                                false},
                      ReplyCase{"action_without_label",
                                sendAnswer(R"([{"type":"open_url","value":"x"}])"), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatApiTest, HasPhotoIsTrueOnlyForTheJsonTrue) {
  struct Case {
    std::string member;
    bool hasPhoto;
  };
  // The reader is called directly, without a request. The text "true", the number 1 and null all
  // count as no photo, and none of them is an error. The time is a bare date here, which the
  // reader also accepts.
  for (const Case& c :
       {Case{"", false}, Case{R"(,"has_photo":true)", true}, Case{R"(,"has_photo":"true")", false},
        Case{R"(,"has_photo":1)", false}, Case{R"(,"has_photo":null)", false}}) {
    // Each member text brings its own leading comma, so the empty one still leaves valid JSON.
    auto parsed = json::parse(R"({"id":3,"role":"user","content":"","created_at":"2025-03-01")" +
                              c.member + "}");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(ChatMessage::fromJson(*parsed).hasPhoto, c.hasPhoto) << c.member;
  }
}

TEST_F(ChatApiTest, HistoryAsksForFiftyWithTheBearerAndKeepsTheOrder) {
  // The newer message comes first in the answer on purpose: a reader that sorted by id or time
  // would turn the two around.
  script({Outcome::ok(std::string(R"({"messages":[)") + kMessageB + "," + kMessageA + "]}")});
  auto done = start(api_->history("tok-h", {}));
  const auto& messages = *done.peek();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].id, 2);
  EXPECT_EQ(messages[1].id, 1);
  const auto& request = adapter_->log.front().request;
  EXPECT_EQ(request.method, "GET");
  // The whole address is compared, as path() would leave out the query with its limit.
  EXPECT_EQ(request.url, "https://api.test/v1/chat/history?limit=50");
  EXPECT_EQ(request.headers.get("Authorization"), "Bearer tok-h");
  EXPECT_FALSE(request.options.has("accountId"));
}

TEST_F(ChatApiTest, TransportFailuresAreNetworkFailures) {
  script({Outcome::fail(net::HttpErrorKind::connectionError)});
  ChatApiException history = failure(start(api_->history("tok", {})));
  EXPECT_EQ(history.code(), ChatErrorCode::network);
  // The history passes on the message of the transport, while the guest send below replaces it
  // with a fixed text. The code is the same for both.
  EXPECT_EQ(history.message(), "scripted failure");

  script({Outcome::fail(net::HttpErrorKind::connectionError)});
  ChatApiException guest = failure(start(api_->sendGuest({}, "q", {}, {}, std::nullopt)));
  EXPECT_EQ(guest.code(), ChatErrorCode::network);
  EXPECT_EQ(guest.message(), "Network error");
}

TEST_F(ChatApiTest, CancellingAbortsTheRequestAsANetworkFailure) {
  CancelSource source;
  // This answer never arrives, so only the cancellation can end the call.
  script({Outcome::hung()});
  auto done = start(api_->send("tok", 1, source.token(), "hi", std::nullopt, std::nullopt));
  EXPECT_FALSE(done.isCompleted());
  source.cancel();
  // The clock is not run after cancel(), so the cancellation itself has to complete the call. It
  // is reported with the same code as a lost connection.
  EXPECT_EQ(failure(done).code(), ChatErrorCode::network);
}

TEST_F(ChatApiTest, GuestSendCarriesTheLastSixTurns) {
  std::vector<ChatMessage> history;
  for (int i = 1; i <= 7; ++i) {
    // Odd turns are the user's and even ones the assistant's, with the texts m1 to m7. Seven turns
    // are one more than the request may carry.
    history.push_back({-i, i % 2 ? "user" : "assistant", "m" + std::to_string(i), false});
  }
  // Turn m5 becomes a photo without text. It must not be sent as an empty turn, so the request
  // carries "[Screenshot attached]" in its place.
  history[4].content = "";
  history[4].hasPhoto = true;
  script({Outcome::ok(R"({"reply":"  fine "})")});
  auto done =
      start(api_->sendGuest({}, "q", ChatContext{{"platform", "linux"}}, history, std::nullopt));
  // The reply keeps its outer spaces: trimming serves only to find out whether there is any text.
  EXPECT_EQ(*done.peek(), "  fine ");
  const auto& request = adapter_->log.front().request;
  EXPECT_EQ(path(0), "/v1/chat/auto/guest");
  // A guest has no token and no account, so neither may appear on the request.
  EXPECT_FALSE(request.headers.has("Authorization"));
  EXPECT_FALSE(request.options.has("accountId"));
  // The oldest turn m1 is dropped and m2 to m7 keep their order. Only role and content are sent,
  // not the ids or the photo flag.
  EXPECT_EQ(
      request.body,
      R"({"content":"q","context":{"platform":"linux"},"history":[)"
      R"({"role":"assistant","content":"m2"},{"role":"user","content":"m3"},)"
      R"({"role":"assistant","content":"m4"},{"role":"user","content":"[Screenshot attached]"},)"
      R"({"role":"assistant","content":"m6"},{"role":"user","content":"m7"}]})");
}

TEST_F(ChatApiTest, GuestPhotoGoesToItsOwnPathAfterTheCheck) {
  // The first answer is for the capability request and allows 10 bytes, so the two bytes of the
  // photo pass. The second is the reply to the upload.
  script({Outcome::ok(R"({"max_bytes":10})"), Outcome::ok(R"({"reply":"ok"})")});
  // The context is empty but present, so it is written as {} and not left out.
  auto done = start(api_->sendGuest({}, "", ChatContext{}, {}, std::string("ab")));
  EXPECT_EQ(*done.peek(), "ok");
  EXPECT_EQ(path(1), "/v1/chat/auto/guest/photo");
  // The two bytes of "ab" give the six-bit values 24, 22 and 8, which are Y, W and I, and one =
  // fills the group of four.
  EXPECT_EQ(body(1)["image_jpeg"], "YWI=");
  EXPECT_EQ(adapter_->log[1].request.body,
            R"({"content":"","context":{},"image_jpeg":"YWI=","history":[]})");
}

TEST_F(ChatApiTest, GuestReplyMustHoldText) {
  // Spaces alone, a number, a missing member, a list and text that is no JSON all end alike.
  // Unlike the signed-in send, the guest send has no separate format failure for a wrong member.
  for (const char* answer : {R"({"reply":"   "})", R"({"reply":5})", "{}", "[]", "x"}) {
    script({Outcome::ok(answer)});
    ChatApiException e = failure(start(api_->sendGuest({}, "q", {}, {}, std::nullopt)));
    EXPECT_EQ(e.code(), ChatErrorCode::upstream) << answer;
    EXPECT_EQ(e.message(), "Empty reply") << answer;
  }
}

TEST_F(ChatApiTest, ResetCountsAnyAnswerAsDone) {
  // Even a server error counts as done here, so the caller cannot learn from this call whether the
  // server has cleared anything.
  script({Outcome::status(500)});
  auto done = start(api_->reset("tok-r"));
  EXPECT_NO_THROW(done.peek());
  EXPECT_EQ(path(0), "/v1/chat/reset");
  EXPECT_EQ(adapter_->log.front().request.method, "POST");
  EXPECT_EQ(adapter_->log.front().request.headers.get("Authorization"), "Bearer tok-r");
}

}  // namespace
}  // namespace vesk
