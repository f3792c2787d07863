// The notifications client against the fake service: real TLS on loopback through the
// transport's connect-to seam, the GLib loop driven by blockOn.
#include <gtest/gtest.h>

#include "app/fake_service_fixture.h"
#include "core/async/block_on.h"
#include "core/net/http_transport.h"
#include "core/net/http_client.h"
#include "core/notifications/notifications_api.h"
#include "support/fake_service.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

using testing::Reply;

// The same name goes into the fake service's host list, the client's base URL and the connect-to
// mapping, so the three have to change together.
const std::string kHost(deployment::kApiHost);

// The token "tok" comes back in the header checks below as "Bearer tok".
AuthAuthenticated signedIn() {
  AuthAuthenticated auth;
  auth.account.accountId = 9;
  auth.accessToken = "tok";
  return auth;
}

class NotificationsApiServiceTest : public test::FakeServiceTest {
 protected:
  NotificationsApiServiceTest() : FakeServiceTest("notices-api") {}
  // The host is added before the service starts, and the port is read after start() to build the
  // transport that leads kHost to loopback.
  void SetUp() override {
    FakeServiceTest::SetUp();
    service_.addHost(kHost);
    service_.start();
    net::ClientDefaults defaults;
    defaults.baseUrl = "https://" + kHost + "/v1";
    client_ = net::HttpClient::create(
        std::make_shared<net::HttpTransport>(transportTo(kHost, service_.port())), defaults);
    api_ = std::make_shared<NotificationsApi>(client_);
  }
  // Releases the api, then the client, in the reverse order of SetUp, and both before the base
  // fixture tears down.
  void TearDown() override {
    api_.reset();
    client_.reset();
    FakeServiceTest::TearDown();
  }

  // A template because fetch, ack and prefs return tasks of different types. The -1 passed along
  // is no HTTP status, so it cannot pass for the 404 that the callers compare with.
  template <class T>
  NotificationsApiException apiFailure(Task<T> task) {
    return thrownBy(std::move(task), NotificationsApiException(-1));
  }

  std::shared_ptr<net::HttpClient> client_;
  std::shared_ptr<NotificationsApi> api_;
};

TEST_F(NotificationsApiServiceTest, FetchSendsCursorAndVersionAndKeepsValidItemsInOrder) {
  // Ten entries, of which ids 5, 9 and 10 survive. An id must be a positive whole number, the
  // title must not be empty and the body must be present, though it may be empty, as may the kind.
  // A bad url costs the item only its url.
  service_.route("GET", "/v1/notifications", Reply{.body = R"({"cursor":42,"items":[
        {"id":5,"kind":"broadcast","title":"Hello","body":"World","action":"url",
         "url":"https://vesk.example/news","version":""},
        {"id":0,"kind":"x","title":"zero","body":""},
        {"id":-3,"kind":"x","title":"negative","body":""},
        {"id":1.5,"kind":"x","title":"fraction","body":""},
        {"id":7,"kind":"x","title":"","body":""},
        {"id":8,"kind":"x","title":"no body"},
        {"id":9,"kind":"","title":"plain http","body":"","url":"http://vesk.example/"},
        {"id":10,"kind":"update","title":"New","body":"","version":"1.4.0","url":"not a url"},
        "text", null]})"});
  NoticeBatch batch = blockOn(api_->fetch(signedIn(), 17, "1.2.3+45"));
  EXPECT_EQ(batch.cursor, 42);
  // ASSERT stops the test here on a wrong size, because the lines below index the items.
  ASSERT_EQ(batch.items.size(), 3u);
  EXPECT_EQ(batch.items[0].id, 5);
  EXPECT_EQ(batch.items[0].title, "Hello");
  EXPECT_EQ(batch.items[0].body, "World");
  EXPECT_EQ(batch.items[0].action, "url");
  EXPECT_EQ(batch.items[0].url, "https://vesk.example/news");
  // The empty version in the answer reads as absent, not as an empty string.
  EXPECT_EQ(batch.items[0].version, std::nullopt);
  EXPECT_EQ(batch.items[1].id, 9);
  // A plain http address is dropped while its item stays; for id 10 the same happens to text that
  // is no address at all.
  EXPECT_EQ(batch.items[1].url, std::nullopt);
  EXPECT_EQ(batch.items[2].version, "1.4.0");
  EXPECT_EQ(batch.items[2].url, std::nullopt);

  auto request = service_.requests().front();
  EXPECT_EQ(request.method, "GET");
  // The plus sign of the version must travel as %2B, since a bare plus in a query is commonly
  // decoded as a space.
  EXPECT_EQ(request.query, "after=17&app_version=1.2.3%2B45");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
}

TEST_F(NotificationsApiServiceTest, TheCursorFallsBackToTheRequestsThenToZero) {
  // This answer carries no cursor, so the batch takes the one from the request: 17 gives 17, and
  // no cursor gives 0.
  service_.route("GET", "/v1/notifications", Reply{.body = R"({"items":[]})"});
  EXPECT_EQ(blockOn(api_->fetch(signedIn(), std::nullopt, "1.0.0+1")).cursor, 0);
  // Without a cursor the "after" parameter is left out altogether rather than sent empty or as 0.
  EXPECT_EQ(service_.requests().back().query, "app_version=1.0.0%2B1");
  EXPECT_EQ(blockOn(api_->fetch(signedIn(), 17, "1.0.0+1")).cursor, 17);

  // A 2xx answer of any other shape is an empty batch, never a failure.
  for (const char* body : {"not json", "[]", R"({"items":{},"cursor":"5"})", ""}) {
    // Each round sets the route anew for its own body. In the third one items is an object and the
    // cursor is the string "5", which does not count as a number, so the cursor stays at the
    // request's 3.
    service_.route("GET", "/v1/notifications", Reply{.body = body});
    NoticeBatch batch = blockOn(api_->fetch(signedIn(), 3, "1.0.0+1"));
    EXPECT_TRUE(batch.items.empty()) << body;
    EXPECT_EQ(batch.cursor, 3) << body;
  }
}

TEST_F(NotificationsApiServiceTest, AckPostsTheFirstFiftyIdsAndNothingForNone) {
  service_.route("POST", "/v1/notifications/ack", Reply{.status = 204});
  std::vector<int64_t> ids;
  // 73 ids are more than one call sends: 1 to 50 go out and 51 to 73 are left out.
  for (int64_t i = 1; i <= 73; ++i) ids.push_back(i);
  blockOn(api_->ack(signedIn(), ids));
  blockOn(api_->ack(signedIn(), {}));
  auto requests = service_.requests();
  // One request in total proves two things: the ids past fifty do not follow in a second post, and
  // the empty list sends nothing.
  ASSERT_EQ(requests.size(), 1u);
  std::string expected = R"({"ids":[)";
  for (int i = 1; i <= 50; ++i) expected += (i > 1 ? "," : "") + std::to_string(i);
  expected += R"(],"event":"shown"})";
  EXPECT_EQ(requests[0].body, expected);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
}

TEST_F(NotificationsApiServiceTest, PreferencesAreReadAndSavedWhole) {
  service_.route("GET", "/v1/notifications/prefs",
                 Reply{.body = R"({"prefs":{"broadcast":false,"update":0},"permission":"x"})"});
  NoticePrefs prefs = blockOn(api_->prefs(signedIn()));
  // Only a real false switches a kind off. The 0 for "update" is not a boolean and reads as true,
  // just as the missing "expiry" and "assistant" do.
  EXPECT_EQ(prefs.switches,
            (NoticePrefs::Switches{
                {"expiry", true}, {"broadcast", false}, {"update", true}, {"assistant", true}}));

  service_.route("PUT", "/v1/notifications/prefs",
                 Reply{.body = R"({"prefs":{"support":null,"assistant":false}})"});
  NoticePrefs saved = blockOn(api_->savePrefs(
      signedIn(), std::map<std::string, bool>{{"support", true}, {"expiry", false}}, std::nullopt));
  // "support" is null in the answer and still reads as true. "assistant" is the one switch that
  // this answer turns off, and on() is false with it.
  EXPECT_EQ(saved.get("support"), true);
  EXPECT_FALSE(saved.on());
  // An argument given as nullopt leaves its key out of the body; with both absent the PUT is still
  // sent, with an empty object.
  blockOn(api_->savePrefs(signedIn(), std::nullopt, "granted"));
  blockOn(api_->savePrefs(signedIn(), std::nullopt, std::nullopt));
  auto requests = service_.requests();
  // Entry 0 is the GET from the start of the test, so the three saves are entries 1 to 3.
  ASSERT_EQ(requests.size(), 4u);
  // The keys are in the map's sorted order, not in the order in which the call listed them.
  EXPECT_EQ(requests[1].body, R"({"prefs":{"expiry":false,"support":true}})");
  EXPECT_EQ(requests[2].body, R"({"permission":"granted"})");
  EXPECT_EQ(requests[3].body, "{}");
  EXPECT_EQ(requests[3].method, "PUT");
}

TEST_F(NotificationsApiServiceTest, AStatusOutside2xxFailsWithIt) {
  service_.route("GET", "/v1/notifications", Reply{.status = 404});
  service_.route("POST", "/v1/notifications/ack", Reply{.status = 404});
  service_.route("GET", "/v1/notifications/prefs", Reply{.status = 404});
  service_.route("PUT", "/v1/notifications/prefs", Reply{.status = 404});
  auto fetched = apiFailure(api_->fetch(signedIn(), std::nullopt, "1.0.0+1"));
  EXPECT_EQ(fetched.status(), 404);
  EXPECT_STREQ(fetched.what(), "NotificationsApiException(404)");
  // The list needs at least one id here: an empty one sends no request and so could not meet the
  // 404.
  EXPECT_EQ(apiFailure(api_->ack(signedIn(), {1})).status(), 404);
  EXPECT_EQ(apiFailure(api_->prefs(signedIn())).status(), 404);
  EXPECT_EQ(apiFailure(api_->savePrefs(signedIn(), std::nullopt, "granted")).status(), 404);
}

TEST_F(NotificationsApiServiceTest, ATransportFailureIsTheClientsOwn) {
  // The connection is dropped without an answer, so there is no status to report and the expected
  // type is the HTTP client's error.
  service_.route("GET", "/v1/notifications", Reply{.action = Reply::Action::drop});
  EXPECT_THROW(blockOn(api_->fetch(signedIn(), std::nullopt, "1.0.0+1")), net::HttpError);
}

}  // namespace
}  // namespace vesk
