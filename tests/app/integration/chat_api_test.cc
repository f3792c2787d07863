// The assistant chat client against the fake service: real TLS on loopback through the
// transport's connect-to seam, the GLib loop driven by blockOn.
#include <gtest/gtest.h>

#include "app/fake_service_fixture.h"
#include "common/json_read.h"
#include "core/async/block_on.h"
#include "core/async/scheduler.h"
#include "core/chat/chat_api.h"
#include "core/net/http_transport.h"
#include "core/net/http_client.h"
#include "support/fake_service.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

using testing::Reply;

const std::string kHost(deployment::kApiHost);
// This message and the next are spliced into several replies. This one has empty content and a
// photo; the other has text, a time with an offset and no has_photo key.
const char* kStored =
    R"({"id":11,"role":"user","content":"","created_at":"2025-03-01T10:00:00Z","has_photo":true})";
const char* kReply =
    R"({"id":12,"role":"assistant","content":"Nice","created_at":"2025-03-01T10:00:02+03:00"})";

// Each test gets a fresh service and a ChatApi joined to it through the connect-to port. Unlike a
// virtual clock, the main loop scheduler lets time limits run in real time.
class ChatApiServiceTest : public test::FakeServiceTest {
 protected:
  ChatApiServiceTest() : FakeServiceTest("chat-api") {}
  void SetUp() override {
    FakeServiceTest::SetUp();
    service_.addHost(kHost);
    service_.start();
    net::ClientDefaults defaults;
    defaults.baseUrl = "https://" + kHost + "/v1";
    client_ = net::HttpClient::create(
        std::make_shared<net::HttpTransport>(transportTo(kHost, service_.port())), defaults);
    api_ = std::make_shared<ChatApi>(client_, &MainLoopScheduler::instance());
  }
  void TearDown() override {
    // The API goes before the client it was built on, and both go before the service is taken
    // down.
    api_.reset();
    client_.reset();
    FakeServiceTest::TearDown();
  }

  template <class T>
  ChatApiException chatFailure(Task<T> task) {
    return thrownBy(std::move(task), ChatApiException(ChatErrorCode::unknown, "none"));
  }

  std::shared_ptr<net::HttpClient> client_;
  std::shared_ptr<ChatApi> api_;
};

TEST_F(ChatApiServiceTest, HistoryComesBackInTheAnswersOrder) {
  // Id 12 is listed before id 11, so a client that sorted by id would swap them and fail.
  service_.route("GET", "/v1/chat/history",
                 Reply{.body = std::string(R"({"messages":[)") + kReply + "," + kStored + "]}"});
  auto messages = blockOn(api_->history("tok", {}));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].content, "Nice");
  EXPECT_TRUE(messages[1].hasPhoto);
  auto request = service_.requests().front();
  // The test passes no limit, so 50 is the client's own default.
  EXPECT_EQ(request.query, "limit=50");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
}

TEST_F(ChatApiServiceTest, APhotoIsCheckedThenPostedAsBase64) {
  service_.route("GET", "/v1/chat/auto/photo", Reply{.body = R"({"max_bytes":1048576})"});
  service_.route("POST", "/v1/chat/auto/photo",
                 Reply{.body = std::string(R"({"session_id":3,"user_message":)") + kStored +
                               R"(,"assistant_message":)" + kReply + R"(,"actions":null})"});
  // The explicit length 4 fixes how many bytes make up the photo. Four bytes are one full base64
  // group plus one byte left over, which is why the expected text ends in "==".
  SendMessageResult r = blockOn(api_->send("tok", 9, {}, "", ChatContext{{"screen", "home"}},
                                           std::string("\xff\xd8\xff\xe0", 4)));
  EXPECT_EQ(r.userMessage.id, 11);
  // "actions":null in the answer must read as an empty list.
  EXPECT_TRUE(r.actions.empty());
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The size limit is asked for first, without a token; only the upload itself carries the bearer
  // token.
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body,
            R"({"content":"","context":{"screen":"home"},"image_jpeg":"/9j/4A=="})");
}

// The waiting time comes from the Retry-After header here, as the reply sets no body: "17" must
// arrive as the number 17.
TEST_F(ChatApiServiceTest, RateLimitCarriesTheServicesRetryAfter) {
  service_.route("POST", "/v1/chat/auto/guest",
                 Reply{.status = 429, .headers = {{"Retry-After", "17"}}});
  ChatApiException e = chatFailure(api_->sendGuest({}, "q", ChatContext{}, {}, std::nullopt));
  EXPECT_EQ(e.code(), ChatErrorCode::rateLimited);
  EXPECT_EQ(e.retryAfter(), 17);
}

// The reply's leading space is kept. A reset answered with 500 must not throw, and an empty
// history is still sent as "history":[].
TEST_F(ChatApiServiceTest, GuestReplyAndResetOverTheWire) {
  service_.route("POST", "/v1/chat/auto/guest", Reply{.body = R"({"reply":" Hello"})"});
  service_.route("POST", "/v1/chat/reset", Reply{.status = 500});
  EXPECT_EQ(blockOn(api_->sendGuest({}, "q", ChatContext{{"platform", "linux"}}, {}, std::nullopt)),
            " Hello");
  EXPECT_NO_THROW(blockOn(api_->reset("tok")));
  auto requests = service_.requests();
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].body, R"({"content":"q","context":{"platform":"linux"},"history":[]})");
}

TEST_F(ChatApiServiceTest, AnAnswerBeyondFourMebibytesIsNotRead) {
  // JSON allows trailing spaces, so the body would parse; its size alone, 4194304 bytes plus the
  // 14 of the object, makes the call fail.
  const std::string padding(4 * 1024 * 1024, ' ');
  service_.route("POST", "/v1/chat/auto/guest", Reply{.body = R"({"reply":"Hi"})" + padding});
  ChatApiException e = chatFailure(api_->sendGuest({}, "q", ChatContext{}, {}, std::nullopt));
  EXPECT_EQ(e.code(), ChatErrorCode::network);
  EXPECT_EQ(e.message(), "Network error");
}

// The exact text is left open, since it may come from the transport; only the code is fixed.
TEST_F(ChatApiServiceTest, ADroppedConnectionIsANetworkFailure) {
  service_.route("GET", "/v1/chat/history", Reply{.action = Reply::Action::drop});
  ChatApiException e = chatFailure(api_->history("tok", {}));
  EXPECT_EQ(e.code(), ChatErrorCode::network);
  EXPECT_FALSE(e.message().empty());
}

}  // namespace
}  // namespace vesk
