// The seam to the core process: a started core with its end signal and its frame queue, and the
// starter that launches one with a configuration.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/cancellation.h"
#include "engine/done_signal.h"
#include "engine/mailbox.h"
#include "engine/traffic.h"

namespace vesk::engine {

class Core {
 public:
  Core() = default;
  virtual ~Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Interrupt, up to 5 s, then kill; returns once the core has ended. Safe on an ended core.
  virtual void stop() = 0;

  // Raised once, after the core's output has ended and the process has been waited for.
  DoneSignal& ended() { return ended_; }
  // The newest unread frame of the core's statistics.
  Mailbox<TrafficFrame>& frames() { return frames_; }

 private:
  DoneSignal ended_;
  Mailbox<TrafficFrame> frames_;
};

// A started core, or the failure: a failure class ("adapter_busy", "core_dns", ...) or, for a
// failure without a class, an empty class with the plain error text.
struct CoreStart {
  std::shared_ptr<Core> core;
  std::string failureClass;
  std::string error;
};

class CoreStarter {
 public:
  virtual ~CoreStarter() = default;
  // Starts a core and waits until its adapter is up; cut off by the cancellation and its deadline.
  virtual CoreStart startCore(const Cancellation& cancel, std::string_view configuration) = 0;
  // Kills every core that this starter launched, at once and without waiting (the last resort
  // when the engine itself is being ended).
  virtual void killAll() = 0;
};

}  // namespace vesk::engine
