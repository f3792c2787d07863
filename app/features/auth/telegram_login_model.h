// The sign-in screen's state and logic, apart from its widgets: which login kinds the service
// offers (re-read every 300 s while the app is resumed), the code request with its pending
// entry that survives a restart until the code expires, the resend countdown, the
// verification and the messages. The widget renders what this holds and forwards input.
//
// Everything runs on the main loop. Asynchronous steps hold a shared pointer to the model and
// check, after every wait, that the screen is still there (dispose() not yet called); a late
// result is dropped.
#pragma once

#include <sigc++/signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/scheduler.h"
#include "core/async/single_flight.h"
#include "core/async/task.h"
#include "core/platform/lifecycle.h"
#include "features/auth/edit_value.h"
#include "features/auth/login_input_rules.h"
#include "features/auth/sign_in_port.h"

namespace vesk {

class Prefs;

class TelegramLoginModel : public std::enable_shared_from_this<TelegramLoginModel> {
 public:
  // The pending code request: {"id", "method", "digits", "challenge", "resend", "expires"}.
  static constexpr const char* kPendingKey = kTelegramOtpPendingKey;
  static constexpr int64_t kDiscoveryPeriodMs = 300'000;
  static constexpr int64_t kCountdownTickMs = 1'000;
  // A cooldown answer without its own wait.
  static constexpr int64_t kDefaultCooldownS = 60;
  // The longest wait or code lifetime taken from the service (one day); a longer or negative
  // number is clamped before any arithmetic.
  static constexpr int64_t kMaxServerSeconds = 86'400;

  struct Ports {
    std::shared_ptr<SignInPort> api;
    Prefs* prefs = nullptr;
    Scheduler* scheduler = nullptr;
    // Resume starts a discovery; any other state stops the discovery timer. May be null.
    Lifecycle* lifecycle = nullptr;
    // Opens the service's bot without a start parameter and reports its own failure.
    std::function<Task<void>()> openBot;
  };

  // Creates the state: registers for lifecycle changes, starts the discovery and restores a
  // pending request (busy until that ends).
  static std::shared_ptr<TelegramLoginModel> create(Ports ports);
  ~TelegramLoginModel();
  TelegramLoginModel(const TelegramLoginModel&) = delete;
  TelegramLoginModel& operator=(const TelegramLoginModel&) = delete;

  // The screen went away: timers stop, the lifecycle registration ends, and every result
  // that arrives later is dropped.
  void dispose();
  bool disposed() const { return disposed_; }

  // Emitted after every change that the screen shows.
  sigc::signal<void()>& signalChanged() { return changed_; }

  // ---- State ----
  bool codeStep() const { return challengeId_.has_value(); }
  // The code step of an e-mail code.
  bool emailCode() const { return codeStep() && method_ == LoginMethod::email; }
  // Whole seconds until a new code may be requested, rounded up; 0 when that time is past.
  int seconds() const;
  bool busy() const { return busy_; }
  bool methodsKnown() const { return methodsKnown_; }
  const LoginOffer& offer() const { return offer_; }
  LoginMethod method() const { return method_; }
  int codeLength() const { return codeLength_; }
  const std::optional<std::string>& challengeId() const { return challengeId_; }
  std::optional<int64_t> resendAtMs() const { return resendAtMs_; }
  const std::string& loginText() const { return loginText_; }
  const std::string& codeText() const { return codeText_; }
  // The error in the current interface language, so a shown error follows a language switch.
  std::optional<std::string> errorText() const;

  // ---- What the screen shows, in the current language ----
  std::string loginLabel() const;
  std::string heading() const;
  // Code step only.
  std::string codeHint() const;
  std::string mainButtonText() const;
  bool mainButtonEnabled() const;
  std::string resendButtonText() const;
  bool resendButtonEnabled() const;
  std::string changeButtonText() const;
  // None in an e-mail code step.
  std::optional<std::string> botButtonText() const;
  // Input step only.
  std::string inputHint() const;
  LoginFieldSetup loginFieldSetup() const;

  // ---- Input ----
  // The value the field takes for a proposed edit: formatter first, then the length limit.
  EditValue editLogin(const EditValue& oldValue, const EditValue& proposed) const;
  EditValue editCode(const EditValue& oldValue, const EditValue& proposed) const;
  void setLoginText(std::string text);
  void setCodeText(std::string text);

  // The main button and Enter: verify in the code step, request a code in the input step.
  void submit();
  // "Get a new code", and the input step's request.
  void requestCode();
  void verify();
  // Back to the input step with the login kept for editing.
  void changeLogin();
  void openBot();

  // The same operations as tasks, for callers that wait for their end.
  Task<void> request();
  Task<void> verifyCode();
  Task<void> changeId();
  Task<void> refreshMethods();

 private:
  explicit TelegramLoginModel(Ports ports);

  void start();
  void onLifecycle(AppState state);
  void watchMethods();
  void armDiscovery();
  void cancelDiscovery();
  Task<std::monostate> readMethods();
  Task<void> resetDisabledEmail();
  Task<void> restore();
  void countdown();
  void armCountdown();
  void cancelCountdown();
  void writePending(const std::string& login, int64_t resendMs, int64_t expiresMs);
  void removePending();
  void rebuild();

  Ports ports_;
  std::optional<std::string> challengeId_;
  int codeLength_ = 6;
  LoginMethod method_ = LoginMethod::telegram;
  LoginOffer offer_;
  bool methodsKnown_ = false;
  std::optional<TimerId> discoveryTimer_;
  SingleFlight<std::monostate> discovery_;
  std::function<std::string()> error_;
  bool busy_ = true;
  std::optional<int64_t> resendAtMs_;
  std::optional<TimerId> countdownTimer_;
  std::string loginText_;
  std::string codeText_;
  bool disposed_ = false;
  Lifecycle::Registration lifecycleReg_;
  sigc::signal<void()> changed_;
};

// The text of an AuthApiException for the user, in the current interface language.
std::string authErrorMessage(const AuthApiException& error);

}  // namespace vesk
