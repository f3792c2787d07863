// A failure caught on the way leaves one line that names what failed, at the level its kind
// calls for, and never the failure's own text: that may quote a service's answer, an address
// or a bus peer's message, and with them a token or a code.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/api_fakes.h"
#include "app/log_capture.h"
#include "app/memory_prefs.h"
#include "app/settled.h"
#include "core/async/scheduler.h"
#include "core/net/http_client.h"
#include "core/platform/private_bus.h"
#include "features/geo/geo_report.h"
#include "features/notifications/notification_center.h"
#include "features/update/update_check.h"

namespace vesk {
namespace {

// Put into each failure below. The check on the log looks for the word SECRET in it, so a change
// here must keep that word.
constexpr const char* kMarker = "token=sk-4411-SECRET-CODE-778899";

// Returns the failure as a pointer, so that a function can rethrow it without a throw of its own.
std::exception_ptr markedFailure() {
  return std::make_exception_ptr(std::runtime_error(std::string("refused: ") + kMarker));
}

// A location source whose every answer fails with the marked text.
class FailingSource final : public GeoSource {
 public:
  // The co_return is not reached but makes the function a coroutine. The failure is therefore
  // raised inside the task, as with a real source, and not at the call.
  Task<std::string> state() override {
    std::rethrow_exception(markedFailure());
    co_return "";
  }
  Task<void> request() override { co_return; }
  Task<std::optional<GeoFix>> read(bool) override {
    std::rethrow_exception(markedFailure());
    co_return std::nullopt;
  }
};

// Each row sets up one operation with a port that fails, runs it to its end and checks the result
// its caller gets. The loop then checks the log that was captured meanwhile.
TEST(FailureLog, NamesTheOperationNeverTheFailureText) {
  struct Row {
    const char* name;
    std::function<void()> run;
    const char* operation;
    GLogLevelFlags level;
    // The failure's kind, as written.
    const char* kind;
  };
  const Row rows[] = {
      {"the update check cannot make its client",
       [] {
         update::UpdateCheckPorts ports;
         // The return type must be spelled out: the body has no return statement, and the lambda
         // would otherwise return void.
         ports.makeClient = []() -> std::shared_ptr<net::HttpClient> {
           std::rethrow_exception(markedFailure());
         };
         // The caller sees "no update", not an exception, so the log line is the only trace of the
         // failure.
         EXPECT_EQ(test::settled(update::checkForUpdate(std::move(ports))), std::nullopt);
       },
       "checking for an update failed", G_LOG_LEVEL_WARNING, "std::runtime_error"},
      {"the package address fails on the network",
       [] {
         VirtualScheduler clock;
         auto adapter = std::make_shared<test::ScriptedAdapter>(clock, [](const net::HttpRequest&) {
           // Fails at the transport with no answer at all. The marker sits in the error's text
           // behind an address, as a query with a token would.
           test::Outcome o;
           o.error = net::HttpError(net::HttpErrorKind::other,
                                    std::string("https://download.vesk.test/?") + kMarker);
           return o;
         });
         auto client = net::HttpClient::create(adapter, {"https://api.vesk.test/v1", {}, {}});
         EXPECT_FALSE(test::settled(update::linkAvailable(
             *client, "https://download.vesk.test/dovi/Vesk-Dovi_amd64.deb")));
       },
       "checking the update package's address failed", G_LOG_LEVEL_DEBUG, "Network failure"},
      {"the location source fails while the daily report reads it",
       [] {
         VirtualScheduler clock{1'797'551'940'000};
         test::MemoryPrefs prefs;
         auto adapter = std::make_shared<test::ScriptedAdapter>(
             clock, [](const net::HttpRequest&) { return test::Outcome::status(204); });
         GeoReport::Ports ports;
         ports.api = net::HttpClient::create(adapter, {"https://api.vesk.test/v1", {}, {}});
         ports.source = std::make_shared<FailingSource>();
         // Empty preferences mean no consent and no earlier report. The report still asks the
         // source, passing consent as false, and so meets the failure.
         ports.prefs = &prefs;
         ports.clock = &clock;
         AuthAuthenticated auth;
         auth.account.accountId = 7;
         test::settled(GeoReport::create(std::move(ports))->reportDaily(auth));
       },
       "sending the location report failed", G_LOG_LEVEL_WARNING, "std::runtime_error"},
      {"the desktop's notification service answers with an error",
       [] {
         VirtualScheduler clock;
         test::MemoryPrefs prefs;
         NotificationCenter::Ports ports;
         ports.scheduler = &clock;
         ports.prefs = &prefs;
         ports.makeNotifier = []() -> std::shared_ptr<DesktopNotifier> {
           // Stands for an error text written by the other side of the bus; the permission
           // question must still get an answer, "unknown".
           throw BusFailure(std::string("org.example.Error: ") + kMarker, /*remoteError=*/true);
         };
         NotificationCenter center(std::move(ports));
         EXPECT_EQ(test::settled(center.requestPermission()), "unknown");
       },
       "starting desktop notifications for the permission question failed", G_LOG_LEVEL_DEBUG,
       "Bus service failure"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made inside the loop and before the run, so it holds the lines of this row alone.
    test::LogCapture capture;
    row.run();
    // Nothing of the failure's text anywhere in the log, under any domain.
    for (const auto& line : capture.lines)
      EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
    // Exactly one line is wanted: none would hide the failure, and two would report it twice.
    const auto lines = capture.of("vesk-app");
    EXPECT_EQ(lines.size(), 1u);
    // The count is checked with EXPECT, which does not stop the test, so an empty list must be
    // skipped before lines[0] is read; the remaining rows still run.
    if (lines.empty()) continue;
    EXPECT_EQ(lines[0].level, row.level);
    // The operation opens the line and the kind may stand anywhere after it, so the wording
    // between them is free to change.
    EXPECT_TRUE(lines[0].message.starts_with(row.operation)) << lines[0].message;
    EXPECT_NE(lines[0].message.find(row.kind), std::string::npos) << lines[0].message;
  }
}

}  // namespace
}  // namespace vesk
