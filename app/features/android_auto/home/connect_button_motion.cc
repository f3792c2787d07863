/*
 * Turns the connection status, taps and holds into five clocked values, and those into the numbers
 * for one frame. No timer runs here: a controller stores a start, a length and two ends, and its
 * value is computed from the `now_us` passed in. Status and reduced-motion changes meet in
 * `syncMotion`, while `press` starts the ignition early and `tick` takes it back if the status
 * never became engaged. `frameAt` only reads, so `tick` has to run on each frame for that fallback
 * to happen.
 */
#include "features/android_auto/home/connect_button_motion.h"

#include <algorithm>
#include <cmath>

namespace vesk {
namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Blends each channel by itself and rounds: 0xFFDD45 to 0xFF2828 at 0.5 gives 0xFF8337. `t` must
// be in [0, 1], or a channel could spill into its neighbour.
uint32_t mixColour(uint32_t a, uint32_t b, double t) {
  auto channel = [&](int shift) {
    double ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
    return static_cast<uint32_t>(std::lround(ca + (cb - ca) * t)) << shift;
  };
  return channel(16) | channel(8) | channel(0);
}

}  // namespace

// --- MotionController ---

double MotionController::valueAt(int64_t now_us) const {
  if (repeating_) {
    // Linear from the value the repeat began at, wrapping at 1.
    double elapsed = static_cast<double>(std::max<int64_t>(0, now_us - start_us_));
    // From 0.25, 5.6 s into a 6.4 s cycle: 0.25 + 0.875 = 1.125, shown as 0.125.
    double v = from_ + elapsed / static_cast<double>(duration_us_);
    return v - std::floor(v);
  }
  if (!animating_ || run_us_ <= 0) return to_;
  if (now_us - start_us_ >= run_us_) return to_;
  // A clock before the start counts as the start, so the value never runs backwards past `from_`.
  double t =
      static_cast<double>(std::max<int64_t>(0, now_us - start_us_)) / static_cast<double>(run_us_);
  double eased = curve_ ? curve_->transform(t) : t;
  return from_ + (to_ - from_) * eased;
}

// `animating_` stays set after a run's time is up; the end is known only by comparing clocks.
bool MotionController::runningAt(int64_t now_us) const {
  if (repeating_) return true;
  return animating_ && now_us - start_us_ < run_us_;
}

void MotionController::set(double value) {
  from_ = to_ = value;
  animating_ = repeating_ = false;
  completionPending_ = false;
}

void MotionController::stop(int64_t now_us) { set(valueAt(now_us)); }

void MotionController::animateTo(double target, int64_t now_us, int64_t duration_us,
                                 CubicCurve curve) {
  // Read before any field changes, since `valueAt` depends on them; a move that interrupts another
  // then starts without a jump.
  double from = valueAt(now_us);
  repeating_ = false;
  from_ = from;
  to_ = target;
  curve_ = curve;
  start_us_ = now_us;
  run_us_ = duration_us;
  animating_ = duration_us > 0 && from != target;
  // A move that has nowhere to go ends at once, and still counts as ended.
  completionPending_ = true;
}

// A partial move takes its share of the duration: 0.25 to 1 at 260 ms a range takes 195 ms.
void MotionController::animateAtPace(double target, int64_t now_us, CubicCurve curve) {
  double distance = std::abs(target - valueAt(now_us));
  animateTo(target, now_us, static_cast<int64_t>(std::llround(distance * duration_us_)), curve);
}

void MotionController::forward(double from, int64_t now_us) {
  repeating_ = false;
  from_ = from;
  to_ = 1;
  curve_.reset();
  start_us_ = now_us;
  // From 0.32 with a 2 s duration, the run lasts 0.68 of it, 1.36 s.
  run_us_ = static_cast<int64_t>(std::llround((1 - from) * duration_us_));
  animating_ = run_us_ > 0;
  completionPending_ = true;
}

void MotionController::repeat(int64_t now_us) {
  double from = valueAt(now_us);
  from_ = from >= 1 ? 0 : from;
  start_us_ = now_us;
  repeating_ = true;
  animating_ = false;
  completionPending_ = false;
}

bool MotionController::takeCompletion(int64_t now_us) {
  if (!completionPending_ || runningAt(now_us)) return false;
  completionPending_ = false;
  return true;
}

// --- ConnectButtonMotion ---

ConnectButtonMotion::ConnectButtonMotion(std::optional<AutoStatus> status, bool reducedMotion,
                                         Ports ports, int64_t now_us)
    : status_(status),
      reduced_(reducedMotion),
      ports_(std::move(ports)),
      engagement_(kEngagementUs, engaged() ? 1 : 0),
      blaze_(kBlazeUs, heatOf(status)) {
  syncMotion(now_us);
}

double ConnectButtonMotion::heatOf(std::optional<AutoStatus> status) {
  if (status == AutoStatus::connected) return 1;
  if (status == AutoStatus::connecting) return 0.5;
  return 0;
}

bool ConnectButtonMotion::engaged() const {
  return status_ == AutoStatus::connecting || status_ == AutoStatus::connected;
}

void ConnectButtonMotion::setStatus(std::optional<AutoStatus> status, int64_t now_us) {
  // A repeated status must stop here: after a tap while disconnected, `syncMotion` would pull the
  // ignition back to 0 before its spark ended.
  if (status == status_) return;
  status_ = status;
  syncMotion(now_us);
}

void ConnectButtonMotion::setAction(std::function<void()> action) {
  // A hold in progress still ends through its own release.
  ports_.action = std::move(action);
}

void ConnectButtonMotion::setReducedMotion(bool reduced, int64_t now_us) {
  if (reduced == reduced_) return;
  reduced_ = reduced;
  // `syncMotion` leaves `hold_` alone, so a hold in progress is frozen here and keeps its glow
  // until `endHold`.
  if (reduced_ && holding_) hold_.stop(now_us);
  syncMotion(now_us);
}

void ConnectButtonMotion::syncMotion(int64_t now_us) {
  const double heat = heatOf(status_);
  if (reduced_) {
    loop_.set(0);
    // This also drops the spark's pending completion, so `tick` starts no fallback.
    spark_.set(0);
    engagement_.set(engaged() ? 1 : 0);
    blaze_.set(heat);
    return;
  }
  if (!status_) {
    // The phase freezes where it is, and a later `repeat` goes on from there.
    loop_.stop(now_us);
  } else if (!loop_.repeating()) {
    loop_.repeat(now_us);
  }
  engagement_.animateAtPace(engaged() ? 1 : 0, now_us, kEaseOutCubic);
  const double current = blaze_.valueAt(now_us);
  if (heat > current) {
    blaze_.animateTo(heat, now_us, heat == 1 ? 1'100'000 : 450'000, kEaseOutCubic);
  } else {
    blaze_.animateTo(heat, now_us, 650'000, kEaseInOutCubic);
  }
}

void ConnectButtonMotion::cue(ConnectionHaptic c) {
  if (ports_.haptic) ports_.haptic(c);
}

void ConnectButtonMotion::press(int64_t now_us, bool fromHold) {
  // A hold has already given its own cue in `beginHold`.
  if (!fromHold) {
    if (status_ == AutoStatus::disconnected) cue(ConnectionHaptic::connect);
    if (status_ == AutoStatus::connected) cue(ConnectionHaptic::shortTap);
  }
  // Starts toward the values of `connecting` before the status arrives; when it does, `syncMotion`
  // carries on from the present values to the same targets.
  if (!reduced_ && status_ == AutoStatus::disconnected) {
    engagement_.animateAtPace(1, now_us, kEaseOutCubic);
    blaze_.animateTo(0.5, now_us, 450'000, kEaseOutCubic);
    spark_.forward(0, now_us);
  }
  // Taken before the call: the action may hand this button a new one.
  auto action = ports_.action;
  if (action) action();
}

void ConnectButtonMotion::touchDown() { statusAtTouchDown_ = status_; }

void ConnectButtonMotion::beginHold(int64_t now_us) {
  // A status that changed since the touch went down refuses the hold, so the action is not run on
  // a state the user did not press.
  if (holding_ || !ports_.action || status_ != statusAtTouchDown_) return;
  if (status_ != AutoStatus::connected && status_ != AutoStatus::disconnected) return;
  holding_ = true;
  // With reduced motion the value stays here, which shows the glow in its first colour.
  hold_.set(kHoldStart);
  if (!reduced_) hold_.forward(kHoldStart, now_us);
  cue(ConnectionHaptic::hold);
  press(now_us, true);
}

void ConnectButtonMotion::endHold(int64_t now_us) {
  if (!holding_) return;
  holding_ = false;
  if (reduced_) {
    hold_.set(0);
  } else {
    hold_.animateTo(0, now_us, 240'000, CubicCurve{0, 0, 1, 1});
  }
  cue(ConnectionHaptic::stop);
}

void ConnectButtonMotion::leaveResumed(int64_t now_us) {
  statusAtTouchDown_.reset();
  endHold(now_us);
}

void ConnectButtonMotion::dispose() {
  // No clock is needed, as nothing is animated; a second call gives no second cue.
  if (holding_) {
    holding_ = false;
    cue(ConnectionHaptic::stop);
  }
}

void ConnectButtonMotion::tick(int64_t now_us) {
  // The completion is taken first, even when engaged; with the tests swapped it would stay pending
  // and set off a fallback after a later disconnect.
  if (spark_.takeCompletion(now_us) && !engaged()) {
    // The connection did not start: the ignition falls back.
    engagement_.animateTo(0, now_us, 650'000, kEaseInOutCubic);
    blaze_.animateTo(heatOf(status_), now_us, 650'000, kEaseInOutCubic);
  }
  engagement_.takeCompletion(now_us);
  blaze_.takeCompletion(now_us);
  hold_.takeCompletion(now_us);
}

bool ConnectButtonMotion::animatingAt(int64_t now_us) const {
  return loop_.runningAt(now_us) || engagement_.runningAt(now_us) || blaze_.runningAt(now_us) ||
         spark_.runningAt(now_us) || hold_.runningAt(now_us);
}

bool ConnectButtonMotion::movingFastAt(int64_t now_us) const {
  return engagement_.runningAt(now_us) || blaze_.runningAt(now_us) || spark_.runningAt(now_us) ||
         hold_.runningAt(now_us);
}

CoronaFrame ConnectButtonMotion::frameAt(int64_t now_us) const {
  const double L = loop_.valueAt(now_us);
  const double E = engagement_.valueAt(now_us);
  const double B = blaze_.valueAt(now_us);
  const double H = hold_.valueAt(now_us);
  const bool still = reduced_ || !loop_.runningAt(now_us);
  // Two whole waves a loop, 3.2 s each, so nothing jumps when the phase wraps.
  const double w = still ? 0 : std::sin(4 * M_PI * L);
  CoronaFrame f;
  if (H > 0) {
    // While a released hold fades below `kHoldStart` the fraction is negative; the clamp keeps the
    // first colour.
    f.holdColour = mixColour(0xFFDD45, 0xFF2828, clamp01((H - kHoldStart) / (1 - kHoldStart)));
  }
  // The flicker is deepest at half heat and gone at 0 and 1. At B = 0.5 the depth is 0.12, so
  // intensity swings between 0.5 and 0.5 * (1 - 0.24) = 0.38.
  const double d = still ? 0 : 0.12 * (1 - std::abs(2 * B - 1));
  f.intensity = std::max(B * (1 - d * (1 - std::sin(14 * M_PI * L))), H);
  if (d > 0) {
    // The shells' shape follows the loop in 64 steps; their flicker moves with it.
    const double step = std::floor(L * 64) / 64;
    f.shellIntensity = std::max(B * (1 - d * (1 - std::sin(14 * M_PI * step))), H);
  }
  // Breathing fades out as engagement grows: the scale is 1 ± 0.026 at E = 0 and a steady 0.9 at E
  // = 1.
  f.scale = (1 + 0.026 * w) * (1 - E) + 0.9 * E;
  f.phase = still ? 0 : L;
  f.breath = (w + 1) / 2;
  f.engagement = E;
  return f;
}

}  // namespace vesk
