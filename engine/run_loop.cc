/*
 * Joins the request reader, the profile fetch and the core into one session that reports states
 * and traffic. runWithFetcher reads the input on a second thread and runs the session on the
 * caller's; the two share the request mailbox and the cancellation. The session looks at its
 * sources in a fixed order and sleeps on a single Waiter, to which requests, the cancellation, the
 * core's end and its frames are all subscribed. However the loop returns, end() then stops the
 * core before the last line is written.
 */
#include "engine/run_loop.h"

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/mailbox.h"
#include "engine/profile.h"
#include "engine/request_reader.h"
#include "engine/state_line.h"
#include "engine/waiter.h"

namespace vesk::engine {
namespace {

std::optional<std::int64_t> toMs(std::optional<std::int64_t> seconds) {
  if (!seconds) return std::nullopt;
  // Clamps instead of overflowing. LLONG_MAX / 1000 is 9223372036854775: that many seconds are
  // still multiplied, one more gives LLONG_MAX.
  if (*seconds > LLONG_MAX / 1000) return LLONG_MAX;
  if (*seconds < LLONG_MIN / 1000) return LLONG_MIN;
  return *seconds * 1000;
}

// The loop task's state; nothing of it is shared with other tasks.
class Session {
 public:
  Session(const Cancellation& run, Mailbox<ProfileRequest>& requests, StateWriter& out,
          const Fetcher& fetch, CoreStarter& cores, Clock& clock,
          const std::shared_ptr<Waiter>& waiter)
      : run_(run),
        requests_(requests),
        out_(out),
        fetch_(fetch),
        cores_(cores),
        clock_(clock),
        waiter_(waiter) {}

  // Waits for the first of: a request, the lease end, the core's end, a frame, the cancellation.
  void loop() {
    for (;;) {
      // The order sets the priority: endings come before requests, and requests before frames.
      // Each handled item goes back to the top, so an ending is noticed between any two of them,
      // and the wait is reached only when nothing was found.
      if (out_.gone() || run_.cancelled()) return;
      if (running_ && running_->ended().raised()) {
        out_.error("core_stopped");
        return;
      }
      if (leaseOver(currentLease_)) return;
      if (auto request = requests_.take()) {
        if (!handleRequest(*request)) return;
        continue;
      }
      if (running_) {
        if (auto frame = running_->frames().take()) {
          handleFrame(std::move(*frame));
          continue;
        }
      }
      clock_.wait(*waiter_, toMs(currentLease_));
    }
  }

  void end() {
    stopRunning();
    // Other causes, such as a signal or the end of input, add no error line.
    if (run_.cause() == kInvalidRequestCause) out_.error("request");
    out_.state("disconnected");
  }

 private:
  bool leaseOver(std::optional<std::int64_t> lease) const {
    // Without a lease nothing expires; a lease that ends at this very millisecond is already over.
    return lease && *toMs(lease) <= clock_.nowMs();
  }

  // Returns false when the run ends.
  bool handleRequest(const ProfileRequest& request) {
    FetchResult fetched;
    {
      // The fetch gets the end of the lease now in force as its limit, not that of the lease it is
      // about to bring.
      Cancellation limited = run_.child(toMs(currentLease_));
      fetched = fetch_(limited, request);
    }
    // Both may be what cut the fetch short, so they are tested before its error, which would
    // otherwise be reported as a profile failure.
    if (run_.cancelled()) return false;
    if (leaseOver(currentLease_)) return false;
    if (!fetched.error.empty()) {
      out_.error("profile");
      // A running core survives a failed refresh and keeps its configuration and lease. Denied
      // access ends the run even then, as does any failure before the first core runs.
      return running_ && fetched.error != kAccessDenied && !out_.gone();
    }
    if (leaseOver(fetched.leaseEnd)) {
      out_.error("expired");
      return false;
    }
    if (!running_ || !sameRuntimeConfig(currentConfig_, fetched.configuration)) {
      // The old core is stopped before the new one starts, so the session never holds two.
      stopRunning();
      CoreStart started = start(fetched.configuration, fetched.leaseEnd);
      if (!started.core) {
        out_.error(started.failureClass.empty() ? "core_start" : started.failureClass);
        // currentConfig_ stays empty until a first core has started, so at that point there is
        // nothing to go back to.
        if (currentConfig_.empty() || run_.cancelled() || leaseOver(currentLease_)) return false;
        // Back to the configuration that ran before; its lease and revision stay in force.
        CoreStart restored = start(currentConfig_, currentLease_);
        if (!restored.core) return false;
        watch(restored.core);
        return !out_.gone();
      }
      watch(started.core);
    }
    // A kept core runs on with the older bytes; the newer ones are compared the next time.
    currentConfig_ = std::move(fetched.configuration);
    // Also reached when the core was kept, so a refresh with the same configuration extends the
    // lease without a restart.
    currentLease_ = fetched.leaseEnd;
    currentRevision_ = configRevision(currentConfig_);
    out_.state("connected");
    return !out_.gone();
  }

  CoreStart start(const std::string& configuration, std::optional<std::int64_t> lease) {
    Cancellation limited = run_.child(toMs(lease));
    return cores_.startCore(limited, configuration);
  }

  void handleFrame(TrafficFrame frame) {
    // A frame aged 2999 ms is still written; at 3000 ms it is dropped.
    if (clock_.nowMs() - frame.readAtMs >= kFrameMaxAgeMs) return;
    if (frame.routeRevision != currentRevision_) {
      // Learned against another configuration: only the totals still hold.
      frame.routeRevision = currentRevision_;
      frame.loadEvents.clear();
      frame.nativeTime.reset();
      frame.lastRx.clear();
      frame.hourly.clear();
      frame.routeEvents.clear();
    }
    out_.traffic(frame);
  }

  void watch(std::shared_ptr<Core> core) {
    running_ = std::move(core);
    // An end or a frame from before the subscription is not lost, because the loop looks at both
    // again before it next waits.
    endedSub_ = running_->ended().subscribe(waiter_->notifier());
    framesSub_ = running_->frames().subscribe(waiter_->notifier());
  }

  void stopRunning() {
    if (!running_) return;
    // The local pointer keeps the core alive through the unsubscribing and the stop, while
    // running_ is already empty.
    std::shared_ptr<Core> core = std::move(running_);
    running_.reset();
    core->ended().unsubscribe(endedSub_);
    core->frames().unsubscribe(framesSub_);
    core->stop();
  }

  const Cancellation& run_;
  Mailbox<ProfileRequest>& requests_;
  StateWriter& out_;
  const Fetcher& fetch_;
  CoreStarter& cores_;
  Clock& clock_;
  std::shared_ptr<Waiter> waiter_;

  // These three describe the last accepted profile. They change together and only after a
  // successful start or a kept core, which is what allows the way back after a failed start.
  std::string currentConfig_;
  std::optional<std::int64_t> currentLease_;
  std::string currentRevision_;
  std::shared_ptr<Core> running_;
  Listeners::Id endedSub_ = 0;
  Listeners::Id framesSub_ = 0;
};

}  // namespace

void runSession(const Cancellation& run, Mailbox<ProfileRequest>& requests, ByteWriter& output,
                const Fetcher& fetch, CoreStarter& cores, Clock& clock) {
  auto waiter = std::make_shared<Waiter>();
  // Subscribed before the loop's first look, so that whatever arrives after that look can wake it.
  Listeners::Id requestSub = requests.subscribe(waiter->notifier());
  Listeners::Id cancelSub = run.subscribe(waiter->notifier());
  StateWriter out(output);
  Session session(run, requests, out, fetch, cores, clock, waiter);
  session.loop();
  session.end();
  // Releases a request reader that still waits for input.
  run.cancel();
  run.unsubscribe(cancelSub);
  requests.unsubscribe(requestSub);
}

void runWithFetcher(const Cancellation& run, int inputFd, ByteWriter& output, const Fetcher& fetch,
                    CoreStarter& cores, Clock& clock) {
  Mailbox<ProfileRequest> requests;
  std::thread reader([&run, &requests, inputFd] {
    FdReader input(inputFd, &run);
    readRequests(input, run, requests);
  });
  runSession(run, requests, output, fetch, cores, clock);
  // The reader uses requests by reference, so it has to end before this function returns. The
  // cancel at the end of runSession is what releases it.
  reader.join();
}

}  // namespace vesk::engine
