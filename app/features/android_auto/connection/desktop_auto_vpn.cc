/*
 * Runs the VPN engine as a child process and presents it as the app's tunnel controller. start()
 * launches or reuses the engine, writes one request line and waits for a signal that the engine's
 * state lines or its exit settle. stop() closes the engine's input and waits for it to end. Both
 * share one state with the line handlers, and since they pause at awaits, a generation counter and
 * the process pointer tell them whether what they began still holds. Traffic lines fill a single
 * frame slot that connectionStats() empties.
 */
#include "features/android_auto/connection/desktop_auto_vpn.h"

#include <exception>
#include <optional>

#include "common/json_read.h"
#include "core/async/completer.h"
#include "core/async/time.h"
#include "core/diag/log.h"
#include "features/android_auto/connection/engine_process.h"
#include "features/android_auto/connection/engine_state_line.h"
#include "features/android_auto/connection/vpn_errors.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

constexpr int64_t kConnectWaitMs = 90000;
constexpr int64_t kStopWaitMs = 12000;
constexpr int64_t kFrameWaitMs = 1250;
constexpr int64_t kFrameFreshMs = 3000;

constexpr const char* kRequestFailed = "Tunnel request failed";
constexpr const char* kStopped = "Tunnel stopped";
constexpr const char* kInvalidResponse = "Invalid tunnel response";
constexpr const char* kResponseUnavailable = "Tunnel response unavailable";
constexpr const char* kCancelled = "Connection cancelled";

// Wraps an error without throwing it, so it can be handed to a waiting start.
template <class E>
std::exception_ptr failure(const std::string& text) {
  return std::make_exception_ptr(E(text));
}

}  // namespace

// The coroutines hold their own shared pointer to this state, so it outlives the controller while
// they run. The engine's handlers hold weak ones, so a live engine does not keep it in memory.
struct DesktopAutoVpn::Impl : std::enable_shared_from_this<Impl> {
  Ports ports;
  Scheduler* scheduler = nullptr;
  std::shared_ptr<EngineProcess> process;
  std::optional<nlohmann::json> frame;
  std::optional<int64_t> frameAtMs;
  // One signal shared by all callers waiting for a frame; it is made by the first of them.
  std::optional<Signal> frameWaiter;
  AutoStatus status = AutoStatus::disconnected;
  std::optional<Signal> pending;
  // Raised by stop() alone. A coroutine that finds it changed after an await knows that a stop
  // came in between.
  uint64_t generation = 0;
  // Set when a connected engine is sent a profile with a different runtime: the old frames stay
  // readable until the engine reports the new connection.
  bool clearOnConnect = false;
  // The last profile the engine confirmed, not the one being tried.
  std::optional<AutoProfile> current;

  void notifyStats() {
    // Emptied before completing, so a caller that comes next waits on a new signal. Clearing the
    // stats wakes waiters too, which is why they check again for a frame.
    if (auto w = std::exchange(frameWaiter, std::nullopt)) w->complete({});
  }

  void clearStats() {
    frame.reset();
    frameAtMs.reset();
    notifyStats();
  }

  // Settles the pending start once; a start already settled or forgotten stays as it is.
  void complete(std::exception_ptr error = nullptr) {
    // Taken out before it is settled, so whatever runs as a result already sees no start pending.
    auto p = std::exchange(pending, std::nullopt);
    if (!p || p->isCompleted()) return;
    if (error) {
      p->fail(error);
    } else {
      p->complete({});
    }
  }

  bool isCurrent(const EngineProcess* proc, uint64_t gen) const {
    return process.get() == proc && generation == gen;
  }

  // The generation stays as it is, so a start that was waiting reports the engine's own failure
  // and not a cancellation.
  void forgetEngine() {
    clearStats();
    process.reset();
    current.reset();
    status = AutoStatus::disconnected;
  }

  void onLine(const std::string& line) {
    EngineStateLine read = EngineStateLine::read(line);
    switch (read.kind) {
      case EngineStateLine::Kind::invalid:
        // An unreadable line fails the waiting start but leaves status and process alone; the
        // start then decides whether the engine is kept.
        complete(failure<VpnStateError>(kInvalidResponse));
        break;
      case EngineStateLine::Kind::traffic:
        frame = std::move(read.stats);
        frameAtMs = scheduler->nowMs();
        notifyStats();
        break;
      case EngineStateLine::Kind::connected:
        if (clearOnConnect) clearStats();
        clearOnConnect = false;
        status = AutoStatus::connected;
        complete();
        break;
      case EngineStateLine::Kind::disconnected:
        // The state is reset before the start is failed, so its cleanup sees a disconnected
        // tunnel. The process is forgotten as well, so the exit that follows no longer passes
        // isCurrent() and cannot report a second time.
        forgetEngine();
        complete(failure<VpnStateError>(kStopped));
        break;
      case EngineStateLine::Kind::error:
        // The status is not touched: an engine that refuses a new profile while connected still
        // counts as connected, and start() relies on that to keep the old tunnel.
        clearOnConnect = false;
        clearStats();
        if (read.reason) {
          complete(failure<VpnPlatformError>("engine_" + *read.reason));
        } else {
          complete(failure<VpnStateError>(kRequestFailed));
        }
        break;
      case EngineStateLine::Kind::other:
        break;
    }
  }

  void onExit(int exitStatus) {
    forgetEngine();
    // 126: the privilege prompt was refused; 127: not authorised (also no agent, no program).
    const bool permission = exitStatus == 126 || exitStatus == 127;
    complete(failure<VpnPlatformError>(permission ? "permission" : "tunnel"));
  }

  void listenTo(const std::shared_ptr<EngineProcess>& proc) {
    std::weak_ptr<Impl> weak = weak_from_this();
    const EngineProcess* id = proc.get();
    // Taken when the engine starts. Later starts that reuse it do not raise the generation, so its
    // lines stay valid until a stop.
    const uint64_t gen = generation;
    EngineProcess::Handlers h;
    h.line = [weak, id, gen](std::string line) {
      auto s = weak.lock();
      if (s && s->isCurrent(id, gen)) s->onLine(line);
    };
    h.outputFailed = [weak, id] {
      auto s = weak.lock();
      if (s && s->process.get() == id) s->complete(failure<VpnStateError>(kResponseUnavailable));
    };
    h.exited = [weak, id, gen](int exitStatus) {
      auto s = weak.lock();
      if (s && s->isCurrent(id, gen)) s->onExit(exitStatus);
    };
    proc->listen(std::move(h));
  }

  static Task<void> stop(std::shared_ptr<Impl> s) {
    // All of this happens before the first await. With the generation raised and the process taken
    // out, late lines and the exit of this engine are ignored, and a start still waiting ends as
    // cancelled.
    ++s->generation;
    s->clearStats();
    std::shared_ptr<EngineProcess> proc = std::exchange(s->process, nullptr);
    s->current.reset();
    s->complete(failure<VpnStateError>(kCancelled));
    if (!proc) {
      s->status = AutoStatus::disconnected;
      co_return;
    }
    // While this status lasts, start() returns without doing anything.
    s->status = AutoStatus::disconnecting;
    std::exception_ptr error;
    try {
      // The end of input is the stop request.
      Task<void> closing = proc->closeInput();
      co_await std::move(closing);
      Task<bool> waited = withTimeout(*s->scheduler, kStopWaitMs, proc->waitExit());
      // An engine that has not exited within 12 seconds of the end of its input is terminated.
      if (!co_await std::move(waited)) proc->terminate();
    } catch (...) {
      error = std::current_exception();
    }
    // A second stop during the wait finds no process and sets disconnected at once, which lets a
    // new start launch another engine. This older stop must then leave the new engine's status
    // alone.
    if (!s->process) s->status = AutoStatus::disconnected;
    if (error) std::rethrow_exception(error);
  }

  static Task<void> start(std::shared_ptr<Impl> s, AutoProfile profile, bool onlyIfConnected) {
    // Lets a caller update a running tunnel without ever opening one.
    if (onlyIfConnected && s->status != AutoStatus::connected) co_return;
    // A start that overlaps another start or a stop returns normally without sending its profile.
    // The pending check is needed on its own because the status stays connected while a running
    // tunnel switches profile.
    if (s->pending || s->status == AutoStatus::connecting ||
        s->status == AutoStatus::disconnecting) {
      co_return;
    }
    const bool changed = !s->current || profile.preferredRoute() != s->current->preferredRoute() ||
                         profile.profile() != s->current->profile();
    // When nothing changed, current is known to be set, so reading its expiry is valid. A profile
    // that differs only in expiry is sent again, but its frames are kept.
    if (s->status == AutoStatus::connected && !changed &&
        profile.expiresAt() == s->current->expiresAt()) {
      co_return;
    }

    const uint64_t gen = s->generation;
    const bool wasConnected = s->status == AutoStatus::connected;
    // A switch on a running tunnel stays connected throughout, so its status and frames remain
    // available meanwhile.
    if (!wasConnected) {
      s->clearStats();
      s->status = AutoStatus::connecting;
    }
    std::optional<Signal> mine;
    std::exception_ptr error;
    try {
      if (!s->process) {
        std::shared_ptr<EngineProcess> proc =
            s->ports.startEngine ? s->ports.startEngine() : DesktopAutoVpn::startInstalled();
        // Stored before listening, because the handlers drop events of any engine that is not the
        // stored one.
        s->process = proc;
        s->listenTo(proc);
      }
      std::shared_ptr<EngineProcess> proc = s->process;
      Task<std::string> tokenTask = s->ports.token();
      std::string token = co_await std::move(tokenTask);
      // A stop came while the token was read: the start ends as cancelled, never as a success.
      if (s->generation != gen) throw VpnStateError(kCancelled);

      // Both copies refer to the same signal. complete() empties pending, while mine still tells
      // afterwards whether the engine answered. It is set before the request is written, so no
      // answer can arrive without a start to settle.
      mine = Signal();
      s->pending = *mine;
      s->clearOnConnect = s->status == AutoStatus::connected && changed &&
                          !(s->current && profile.sameRuntime(*s->current));
      // Not awaited: a long line must not hold the start while the privilege prompt is up,
      // and an engine that cannot take it ends, which its exit reports with its code.
      spawn(proc->write(requestLine(token, profile)), "sending the engine its request");
      Task<std::monostate> settled = timeout(*s->scheduler, kConnectWaitMs, mine->wait());
      co_await std::move(settled);
      if (s->generation == gen && s->status == AutoStatus::connected) s->current = profile;
      co_return;
    } catch (...) {
      error = std::current_exception();
    }

    // The stop that came in between has already dealt with this start's engine, and the process
    // held now may belong to a newer start, so nothing more is stopped here.
    if (s->generation != gen) std::rethrow_exception(failure<VpnStateError>(kCancelled));
    // A failed switch keeps the old tunnel only if the engine answered and is still connected, as
    // after an error line. If the token could not be read or no answer came in 90 seconds, the
    // engine is stopped, which also clears a signal left in pending that would block later starts.
    const bool keepEngine =
        wasConnected && s->status == AutoStatus::connected && mine && mine->isCompleted();
    if (!keepEngine) {
      try {
        Task<void> stopping = stop(s);
        co_await std::move(stopping);
      } catch (...) {
        vesk::diag::caught("stopping the engine");
        // The start's own failure is what the caller needs to see.
      }
    }
    std::rethrow_exception(error);
  }
};

DesktopAutoVpn::DesktopAutoVpn(Ports ports) : impl_(std::make_shared<Impl>()) {
  // Read before the ports are moved away on the next step.
  impl_->scheduler = ports.scheduler ? ports.scheduler : &MainLoopScheduler::instance();
  impl_->ports = std::move(ports);
}

DesktopAutoVpn::~DesktopAutoVpn() = default;

std::vector<std::string> DesktopAutoVpn::installedCommand() {
  std::string engine(deployment::kInstallRoot);
  engine += "/runtime/vesk-engine";
  // pkexec takes the program to run as its argument, and once that program has run, passes on its
  // exit status.
  return {"/usr/bin/pkexec", engine};
}

std::shared_ptr<EngineProcess> DesktopAutoVpn::startInstalled() {
  return EngineProcess::spawn(installedCommand());
}

// The request is one JSON object ended by a newline. The ticket, the route and the hint lists are
// left out when empty, not sent as empty values.
std::string DesktopAutoVpn::requestLine(const std::string& token, const AutoProfile& profile) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["token"] = token;
  if (profile.containerTicket() && !profile.containerTicket()->empty()) {
    line["containerTicket"] = *profile.containerTicket();
  }
  line["adaptive"] = true;
  if (profile.preferredRoute() && !profile.preferredRoute()->empty()) {
    line["preferredRoute"] = *profile.preferredRoute();
  }
  auto list = [](const std::vector<nlohmann::json>& hints) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Goes through text to turn a json value into the ordered type that the line is built from.
    for (const auto& h : hints) out.push_back(nlohmann::ordered_json::parse(h.dump()));
    return out;
  };
  if (!profile.loadHints().empty()) line["loadHints"] = list(profile.loadHints());
  if (!profile.loadProbeHints().empty()) line["loadProbeHints"] = list(profile.loadProbeHints());
  return json::dump(line) + "\n";
}

Task<void> DesktopAutoVpn::start(AutoProfile profile, bool onlyIfConnected) {
  return Impl::start(impl_, std::move(profile), onlyIfConnected);
}

Task<void> DesktopAutoVpn::stop() { return Impl::stop(impl_); }

Task<AutoStatus> DesktopAutoVpn::status() { co_return impl_->status; }

AutoStatus DesktopAutoVpn::currentStatus() const { return impl_->status; }

Task<std::optional<nlohmann::json>> DesktopAutoVpn::connectionStats() {
  std::shared_ptr<Impl> s = impl_;
  if (s->status != AutoStatus::connected) co_return std::nullopt;
  const uint64_t gen = s->generation;
  auto fresh = [&s] {
    // A frame taken at 10000 ms is fresh up to 12999 ms; from 13000 ms the caller waits for a new
    // one.
    return s->frame && s->frameAtMs && s->scheduler->nowMs() - *s->frameAtMs < kFrameFreshMs;
  };
  if (!fresh()) {
    if (!s->frameWaiter) s->frameWaiter = Signal();
    // Copied because notifyStats() empties the member before it completes the signal.
    Signal waiter = *s->frameWaiter;
    Task<std::optional<std::monostate>> waited =
        withTimeout(*s->scheduler, kFrameWaitMs, waiter.wait());
    if (!co_await std::move(waited)) co_return std::nullopt;
  }
  // Checked again after the wait: the wake-up may come from cleared stats, a stop may have passed,
  // or another waiting caller may have taken the frame first.
  if (s->generation != gen || s->status != AutoStatus::connected || !fresh())
    co_return std::nullopt;
  // Each frame is handed out once.
  co_return std::exchange(s->frame, std::nullopt);
}

}  // namespace vesk
