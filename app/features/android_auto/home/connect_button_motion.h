// What the connect button shows, apart from any widget: its five animated values on a given
// clock, the tap and long-press rules with their haptic cues, and the frame values the corona
// painter gets. The widget feeds it the frame clock; tests feed it a virtual one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/theme/easing.h"
#include "features/android_auto/connection/auto_status.h"

namespace vesk {

// One animated value in [0, 1]: eased moves with their own durations, a linear run forward,
// a linear repeating run, a stop that freezes the value where it is.
class MotionController {
 public:
  explicit MotionController(int64_t duration_us, double value = 0)
      : duration_us_(duration_us), from_(value), to_(value) {}

  double valueAt(int64_t now_us) const;
  // Moving (an animation or the repeat); a stopped or finished controller is not.
  bool runningAt(int64_t now_us) const;
  bool repeating() const { return repeating_; }
  int64_t duration() const { return duration_us_; }

  // Jumps to `value` and stops.
  void set(double value);
  // Freezes at the value shown at `now_us`.
  void stop(int64_t now_us);
  // Eases from the present value to `target` in `duration_us`.
  void animateTo(double target, int64_t now_us, int64_t duration_us, CubicCurve curve);
  // Eases to `target` at the controller's pace: the full range takes its duration.
  void animateAtPace(double target, int64_t now_us, CubicCurve curve);
  // Runs linearly from `from` to 1 at the controller's pace.
  void forward(double from, int64_t now_us);
  // Runs linearly from the present value to 1 and over again, one cycle per duration.
  void repeat(int64_t now_us);

  // True once, at the first call after a run (not the repeat) reached its end.
  bool takeCompletion(int64_t now_us);

 private:
  int64_t duration_us_;
  double from_;
  double to_;
  std::optional<CubicCurve> curve_;  // none: linear
  int64_t start_us_ = 0;
  int64_t run_us_ = 0;
  bool animating_ = false;
  bool repeating_ = false;
  bool completionPending_ = false;
};

// The painter's inputs for one frame.
struct CoronaFrame {
  double phase = 0;
  double breath = 0.5;
  double engagement = 0;
  double intensity = 0;
  // The intensity the blurred shells take their shape from: the flicker as it stood at the start
  // of their wobble step, so their masks change only with the step. None: `intensity`.
  std::optional<double> shellIntensity;
  double scale = 1;
  // 0xRRGGBB of the hold glow; none without a hold.
  std::optional<uint32_t> holdColour;
  bool operator==(const CoronaFrame&) const = default;
};

class ConnectButtonMotion {
 public:
  struct Ports {
    // The home's press action; none disables the button.
    std::function<void()> action;
    // A haptic cue for the VPN contract (no effect on this platform).
    std::function<void(ConnectionHaptic)> haptic;
  };

  static constexpr int64_t kLoopUs = 6'400'000;
  static constexpr int64_t kEngagementUs = 260'000;
  static constexpr int64_t kBlazeUs = 1'100'000;
  static constexpr int64_t kSparkUs = 780'000;
  static constexpr int64_t kHoldUs = 2'000'000;
  static constexpr double kHoldStart = 0.32;

  ConnectButtonMotion(std::optional<AutoStatus> status, bool reducedMotion, Ports ports,
                      int64_t now_us);

  std::optional<AutoStatus> status() const { return status_; }
  bool enabled() const { return static_cast<bool>(ports_.action); }
  bool reducedMotion() const { return reduced_; }
  bool holding() const { return holding_; }
  // Engaged: connecting or connected.
  bool engaged() const;
  bool connected() const { return status_ == AutoStatus::connected; }

  // Inputs from the parent and the platform; each follows the status again when it changed.
  void setStatus(std::optional<AutoStatus> status, int64_t now_us);
  void setAction(std::function<void()> action);
  void setReducedMotion(bool reduced, int64_t now_us);

  // A tap (and the start of a hold, `fromHold`).
  void press(int64_t now_us, bool fromHold = false);
  // Touch and stylus only: the touch went down, a long press was recognised, it ended.
  void touchDown();
  void beginHold(int64_t now_us);
  void endHold(int64_t now_us);
  // The app left the resumed state.
  void leaveResumed(int64_t now_us);
  // The button goes away: a hold in progress ends with its cue.
  void dispose();

  // Runs what follows the end of a run (the ignition falling back); call on every frame.
  void tick(int64_t now_us);
  // Whether any value still moves, so frames are needed.
  bool animatingAt(int64_t now_us) const;
  // Whether anything but the slow loop moves (those need every frame).
  bool movingFastAt(int64_t now_us) const;

  CoronaFrame frameAt(int64_t now_us) const;
  // The lightning's progress, 0 when none.
  double sparkAt(int64_t now_us) const { return spark_.valueAt(now_us); }

  // The raw values, for tests.
  double loopAt(int64_t now_us) const { return loop_.valueAt(now_us); }
  double engagementAt(int64_t now_us) const { return engagement_.valueAt(now_us); }
  double blazeAt(int64_t now_us) const { return blaze_.valueAt(now_us); }
  double holdAt(int64_t now_us) const { return hold_.valueAt(now_us); }
  bool loopRunning(int64_t now_us) const { return loop_.runningAt(now_us); }

  // Heat of a status: 1 connected, 0.5 connecting, else 0.
  static double heatOf(std::optional<AutoStatus> status);

 private:
  void syncMotion(int64_t now_us);
  void cue(ConnectionHaptic cue);

  std::optional<AutoStatus> status_;
  bool reduced_;
  Ports ports_;
  MotionController loop_{kLoopUs};
  MotionController engagement_{kEngagementUs};
  MotionController blaze_{kBlazeUs};
  MotionController spark_{kSparkUs};
  MotionController hold_{kHoldUs};
  bool holding_ = false;
  std::optional<AutoStatus> statusAtTouchDown_;
};

}  // namespace vesk
