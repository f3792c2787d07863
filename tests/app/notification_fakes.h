// Fakes at the notification center's seams: the notices API answering what the test scripts
// (at once, or when the test completes it) and a desktop component that records what it shows.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/completer.h"
#include "core/notifications/notifications_api.h"
#include "features/notifications/desktop_notifier.h"

namespace vesk::test {

// Stands in for the server and the desktop, recording what the code under test asks of each.
// Fetches, preference reads and preference saves note their call first, then take the front answer
// of their queue and wait for it. A Completer's copies share one state, so a test can queue a
// pending answer, keep a copy and complete it later. The notifier writes to a Log it shares with
// the test, which also carries the switches that make it fail.
class FakeNotificationsApi : public NotificationsApi {
 public:
  // The base gets a null client, so a call that isn't overridden here has no transport behind it.
  FakeNotificationsApi() : NotificationsApi(nullptr) {}

  struct Fetch {
    int64_t accountId;
    std::optional<int64_t> after;
    std::string appVersion;
  };
  // Fetch answers in order; once used up, an empty batch with the cursor sent.
  std::deque<Completer<NoticeBatch>> batches;
  std::vector<Fetch> fetches;
  std::vector<std::vector<int64_t>> acks;
  bool failAck = false;
  std::vector<std::optional<std::map<std::string, bool>>> saves;
  std::vector<std::optional<std::string>> permissions;
  // Preference answers (a failure when none is scripted).
  std::deque<Completer<NoticePrefs>> prefsAnswers;
  // Used only by saves that carry a map of switches. With none queued, such a save fails with
  // status 500.
  std::deque<Completer<NoticePrefs>> saveAnswers;
  // While set and pending, a permission save waits for it.
  std::optional<Signal> permissionGate;

  // The answer is complete before it is queued, so the fetch that takes it has nothing to wait
  // for.
  static Completer<NoticeBatch> batch(std::vector<AppNotice> items, int64_t cursor) {
    Completer<NoticeBatch> c;
    c.complete(NoticeBatch{std::move(items), cursor});
    return c;
  }
  static Completer<NoticeBatch> failedBatch(int status) {
    Completer<NoticeBatch> c;
    c.fail(std::make_exception_ptr(NotificationsApiException(status)));
    return c;
  }

  Task<NoticeBatch> fetch(AuthAuthenticated auth, std::optional<int64_t> after,
                          std::string appVersion) override {
    fetches.push_back({auth.account.accountId, after, appVersion});
    // With after = 5 this gives no items and cursor 5; with no cursor sent it gives 0.
    if (batches.empty()) co_return NoticeBatch{{}, after.value_or(0)};
    // Copied and popped before the wait, so an overlapping fetch takes the next answer and not
    // this one again.
    Completer<NoticeBatch> next = batches.front();
    batches.pop_front();
    co_return co_await next;
  }
  Task<void> ack(AuthAuthenticated, std::vector<int64_t> ids) override {
    acks.push_back(ids);
    // The ids are recorded by now, so a test can also count the attempts that failed.
    if (failAck) throw NotificationsApiException(503);
    co_return;
  }
  int prefsCalls = 0;
  Task<NoticePrefs> prefs(AuthAuthenticated) override {
    ++prefsCalls;
    if (prefsAnswers.empty()) throw NotificationsApiException(0);
    Completer<NoticePrefs> next = prefsAnswers.front();
    prefsAnswers.pop_front();
    co_return co_await next;
  }
  Task<NoticePrefs> savePrefs(AuthAuthenticated, std::optional<std::map<std::string, bool>> enabled,
                              std::optional<std::string> permission) override {
    saves.push_back(enabled);
    permissions.push_back(permission);
    // A save without a map counts as a permission save. It never touches saveAnswers, and both
    // arguments are recorded before the gate can hold it.
    if (!enabled) {
      if (permissionGate) co_await *permissionGate;
      co_return NoticePrefs{};
    }
    if (saveAnswers.empty()) throw NotificationsApiException(500);
    Completer<NoticePrefs> next = saveAnswers.front();
    saveAnswers.pop_front();
    co_return co_await next;
  }
};

class FakeNotifier : public DesktopNotifier {
 public:
  struct Shown {
    uint32_t id;
    std::string title;
    std::string body;
    std::string payload;
  };
  // Shared ownership lets a test change the switches and read the results while the notifier
  // belongs to someone else, or after it is gone.
  struct Log {
    int inits = 0;
    bool failInit = false;
    bool failShow = false;
    std::vector<Shown> shown;
    ClickHandler click;
  };
  explicit FakeNotifier(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  Task<void> init(std::string, ClickHandler onClick) override {
    // Failed attempts count too, but the click handler is kept only when init succeeds.
    ++log_->inits;
    if (log_->failInit) throw std::runtime_error("no notification service");
    log_->click = std::move(onClick);
    co_return;
  }
  Task<void> show(uint32_t id, std::string title, std::string body, std::string payload) override {
    if (log_->failShow) throw std::runtime_error("refused");
    log_->shown.push_back({id, std::move(title), std::move(body), std::move(payload)});
    co_return;
  }

 private:
  std::shared_ptr<Log> log_;
};

// Texts follow from the id, so notice(7) shows as "Title 7" and "Body 7" and a test can tell which
// notice it sees.
inline AppNotice notice(int64_t id, std::string kind = "broadcast",
                        std::optional<std::string> version = std::nullopt) {
  AppNotice n;
  n.id = id;
  n.kind = std::move(kind);
  n.title = "Title " + std::to_string(id);
  n.body = "Body " + std::to_string(id);
  n.version = std::move(version);
  return n;
}

}  // namespace vesk::test
