/*
 * Takes the user from a typed login to a verified one-time code while polling which login kinds
 * the service offers. The step is not stored separately: a set challengeId_ means the code step,
 * an empty one the input step, and method_ and codeLength_ describe that challenge. request()
 * fills these fields and the pending entry, restore() refills them after a restart, and changeId()
 * drops the challenge again. busy_ keeps a second request or verification out while one waits.
 * Results reach the screen through rebuild(), and errors are kept as functions that build their
 * text when it is read.
 */
#include "features/auth/telegram_login_model.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/json_read.h"
#include "core/diag/log.h"
#include "core/i18n/tr.h"
#include "core/platform/prefs.h"
#include "features/auth/login_input_formatter.h"
#include "features/auth/pending_sign_in.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

std::string botName() { return "@" + std::string(deployment::kBotHandle); }

LoginOffer offerOf(const LoginMethods& methods) { return {methods.email, methods.username}; }

// The clamp also makes the later multiplication by 1000 free of overflow: -5 becomes 0 and 100000
// becomes 86400.
int64_t serverSeconds(int64_t seconds) {
  return std::clamp<int64_t>(seconds, 0, TelegramLoginModel::kMaxServerSeconds);
}

// Both the cooldown message and the resend time come from here, so the number in the text and the
// countdown start from the same value, 60 when the answer names none.
int64_t cooldownSeconds(const AuthApiException& error) {
  return serverSeconds(error.retryAfterSeconds().value_or(TelegramLoginModel::kDefaultCooldownS));
}

// Tells an e-mail from a username with a leading sign: "a@b" gives true, "@name" gives false
// because the search starts at index 1.
bool hasAtAfterFirst(const std::string& text) {
  return text.size() > 1 && text.find('@', 1) != std::string::npos;
}

std::string couldNotRequest() {
  return tr("Не удалось запросить код. Попробуйте ещё раз.",
            "Couldn't request a code. Please try again.", "无法获取验证码，请重试。");
}

// The cooldown's message, told apart from every other one so that it can go when its wait ends.
struct CooldownMessage {
  // Held by value, since the caught exception is gone by the time the message is built.
  AuthApiException error;
  std::string operator()() const { return authErrorMessage(error); }
};

std::string couldNotSignIn() {
  return tr("Не удалось завершить вход. Попробуйте ещё раз.",
            "Couldn't finish signing in. Please try again.", "无法完成登录，请重试。");
}

}  // namespace

// Codes with a text of their own return from the switch; the rest fall through to a text chosen by
// HTTP status. A 503 asks the user to try later, while a 400 also points to support.
std::string authErrorMessage(const AuthApiException& error) {
  switch (error.code()) {
    case AuthErrorCode::orvoEmailTooLong:
      return emailLengthErrorText();
    case AuthErrorCode::botStartRequired:
      return tr("Вход по email для этого аккаунта пока недоступен.",
                "Email sign-in is not available for this account yet.", "此账户暂不支持邮箱登录。");
    case AuthErrorCode::otpWrong:
      return tr("Неверный код. Попробуйте ещё раз.", "Wrong code. Please try again.",
                "验证码错误，请重试。");
    case AuthErrorCode::otpExpired:
      return tr("Срок действия кода истёк. Запросите новый.",
                "The code has expired. Request a new one.", "验证码已过期，请重新获取。");
    case AuthErrorCode::otpExhausted:
      return tr("Попытки закончились. Запросите новый код.",
                "No attempts left. Request a new code.", "尝试次数已用完，请重新获取验证码。");
    case AuthErrorCode::otpCooldown: {
      std::string n = std::to_string(cooldownSeconds(error));
      return tr("Новый код можно получить через " + n + " с.",
                "You can get a new code in " + n + " s.", n + " 秒后可重新获取验证码。");
    }
    case AuthErrorCode::network:
      return tr("Нет соединения с сервером. Проверьте интернет.",
                "No connection to the server. Check your internet.",
                "无法连接服务器，请检查网络。");
    default:
      break;
  }
  // Without a status the failure counts as a server error and shows 0.
  const int status = error.httpStatus().value_or(0);
  const std::string n = std::to_string(status);
  if (!error.httpStatus() || status >= 500) {
    return tr("Вход временно недоступен (ошибка " + n + "). Попробуйте позже.",
              "Sign-in is temporarily unavailable (error " + n + "). Please try again later.",
              "登录暂时不可用（错误 " + n + "），请稍后重试。");
  }
  return tr("Не удалось войти (ошибка " + n +
                "). Попробуйте ещё раз, а если ошибка повторится, напишите в поддержку.",
            "Sign-in failed (error " + n +
                "). Please try again, and if it happens again, contact support.",
            "登录失败（错误 " + n + "）。请重试，如果问题仍然存在，请联系客服。");
}

// Starts nothing by itself: weak_from_this() gives an empty pointer until a shared_ptr owns the
// object, so timers armed here would never reach the model.
TelegramLoginModel::TelegramLoginModel(Ports ports) : ports_(std::move(ports)) {}

TelegramLoginModel::~TelegramLoginModel() { dispose(); }

std::shared_ptr<TelegramLoginModel> TelegramLoginModel::create(Ports ports) {
  // The constructor is private, so std::make_shared can't be used. start() has to come after this
  // line, when the model has its owner.
  std::shared_ptr<TelegramLoginModel> model(new TelegramLoginModel(std::move(ports)));
  model->start();
  return model;
}

void TelegramLoginModel::start() {
  if (ports_.lifecycle) {
    // The callback holds a weak pointer because the model keeps the registration; a strong one
    // would form a cycle and the model would never be destroyed.
    std::weak_ptr<TelegramLoginModel> weak = weak_from_this();
    lifecycleReg_ = ports_.lifecycle->onStateChanged([weak](AppState state) {
      if (auto self = weak.lock()) self->onLifecycle(state);
    });
  }
  watchMethods();
  spawn(restore(), "restoring the pending sign-in");
}

// Can be called repeatedly: the screen may end the model early, and the destructor calls this
// again. The flag is set first, so rebuild() is silent from here on.
void TelegramLoginModel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  lifecycleReg_.reset();
  cancelDiscovery();
  cancelCountdown();
}

void TelegramLoginModel::rebuild() {
  if (!disposed_) changed_.emit();
}

// ---- Discovery ----

void TelegramLoginModel::onLifecycle(AppState state) {
  if (disposed_) return;
  if (state == AppState::kResumed) {
    watchMethods();
  } else {
    // Stops only the timer. A read already under way continues, and its answer is still applied.
    cancelDiscovery();
  }
}

void TelegramLoginModel::watchMethods() {
  // Without this, each resume would add another timer chain beside the running one. The new period
  // counts from this read.
  cancelDiscovery();
  spawn(refreshMethods(), "reading the sign-in methods");
  armDiscovery();
}

void TelegramLoginModel::armDiscovery() {
  std::weak_ptr<TelegramLoginModel> weak = weak_from_this();
  discoveryTimer_ = ports_.scheduler->after(kDiscoveryPeriodMs, [weak] {
    auto self = weak.lock();
    if (!self || self->disposed_) return;
    // The next tick is armed before the read starts, so a slow or failed read doesn't end the
    // polling.
    self->armDiscovery();
    spawn(self->refreshMethods(), "reading the sign-in methods");
  });
}

void TelegramLoginModel::cancelDiscovery() {
  if (discoveryTimer_) ports_.scheduler->cancel(*discoveryTimer_);
  discoveryTimer_.reset();
}

// Finishing doesn't mean that the read succeeded: readMethods() swallows its errors. Callers that
// need an answer check methodsKnown_ afterwards, as restore() does.
Task<void> TelegramLoginModel::refreshMethods() {
  auto self = shared_from_this();
  // Named locals: temporaries inside a co_await expression are not safe with this compiler.
  std::function<Task<std::monostate>()> start = [self] { return self->readMethods(); };
  Task<std::monostate> run = discovery_.run(start);
  co_await std::move(run);
}

Task<std::monostate> TelegramLoginModel::readMethods() {
  auto self = shared_from_this();
  LoginMethods methods;
  try {
    methods = co_await ports_.api->loginMethods();
  } catch (...) {
    vesk::diag::caught("reading the sign-in methods");
    // The last known offer stays.
    co_return std::monostate{};
  }
  if (disposed_) co_return std::monostate{};
  // Set before the comparison below, so an answer equal to the initial offer also counts as known.
  // It never goes back to false; a later failure keeps the last answer valid.
  methodsKnown_ = true;
  const LoginOffer next = offerOf(methods);
  // An unchanged offer normally needs no work. The exception is an open e-mail code step while
  // e-mail is not offered: the read then goes on, so that the step can still be closed below.
  if (next == offer_ && (next.email || !emailCode())) co_return std::monostate{};
  offer_ = next;
  rebuild();
  // During a request or verification the reset is left alone; request() and verifyCode() make the
  // same call when they end.
  if (!offer_.email && !busy_) co_await resetDisabledEmail();
  co_return std::monostate{};
}

Task<void> TelegramLoginModel::resetDisabledEmail() {
  auto self = shared_from_this();
  // Before the first answer offer_ says nothing about the service, so nothing is taken away from
  // the user on its account.
  if (!methodsKnown_ || offer_.email) co_return;
  if (emailCode()) co_await changeId();
  if (disposed_) co_return;
  // changeId() keeps the login text, so an e-mail address would remain in a field that no longer
  // accepts that kind. A username or an ID stays.
  if (hasAtAfterFirst(loginText_)) {
    loginText_.clear();
    rebuild();
  }
}

// ---- Pending request ----

Task<void> TelegramLoginModel::restore() {
  auto self = shared_from_this();
  try {
    std::optional<std::string> text = ports_.prefs->getString(kPendingKey);
    std::optional<PendingSignIn> pending;
    if (text) pending = PendingSignIn::decode(*text);
    // An entry is expired from the very millisecond of its expiry: with expires at 5000 it is
    // still used at 4999 and removed at 5000.
    if (pending && ports_.scheduler->wallMs() >= pending->expires) {
      removePending();
      pending.reset();
    }
    if (disposed_) co_return;
    // An e-mail entry waits for a read of the offer first, as the service may have stopped e-mail
    // sign-in meanwhile. A Telegram entry is restored without that wait.
    if (pending && pending->method == LoginMethod::email) {
      co_await refreshMethods();
      if (disposed_) co_return;
      // Only a known refusal discards the entry. If no read has succeeded yet, for instance
      // offline, the code step is restored anyway.
      if (methodsKnown_ && !offer_.email) {
        removePending();
        pending.reset();
      } else {
        method_ = LoginMethod::email;
        // A stored length other than 4 becomes 6. Telegram entries skip this branch and keep the
        // initial method_ and codeLength_.
        codeLength_ = pending->digits == 4 ? 4 : 6;
      }
    }
    if (pending) {
      loginText_ = pending->id;
      // From this assignment on, codeStep() is true and the screen shows the code field.
      challengeId_ = pending->challenge;
      // A stored time is outside input too: no wait longer than the service may ask for.
      resendAtMs_ =
          std::min(pending->resend, ports_.scheduler->wallMs() + kMaxServerSeconds * 1000);
      countdown();
    }
  } catch (...) {
    vesk::diag::caught("restoring the pending sign-in");
    // An unreadable store or entry leaves the screen in the input step; the entry stays.
  }
  if (disposed_) co_return;
  // Reached after a caught failure too; otherwise the buttons would stay disabled.
  busy_ = false;
  rebuild();
}

void TelegramLoginModel::writePending(const std::string& login, int64_t resendMs,
                                      int64_t expiresMs) {
  // Dereferences challengeId_ and reads method_ and codeLength_ from the model, so the caller must
  // have stored the new challenge before calling.
  PendingSignIn entry{login, method_, codeLength_, *challengeId_, resendMs, expiresMs};
  try {
    ports_.prefs->setString(kPendingKey, entry.encode());
  } catch (...) {
    vesk::diag::caught("storing the pending sign-in");
    // The code step works for this run; only its survival of a restart is lost.
  }
}

// Catches nothing itself. Every call sits inside a try block, where the caller decides what a
// failing store means.
void TelegramLoginModel::removePending() { ports_.prefs->remove(kPendingKey); }

// ---- Countdown ----

int TelegramLoginModel::seconds() const {
  // Computed from the wall clock at each call rather than by counting ticks, so a late tick
  // doesn't lengthen the wait.
  if (!resendAtMs_) return 0;
  const int64_t now = ports_.scheduler->wallMs();
  if (*resendAtMs_ <= now) return 0;
  // If the clock is set back, the difference could grow without limit; the cap keeps it to one
  // day, which also fits an int. Adding 999 rounds up: 1 ms left gives 1, 59001 ms gives 60.
  const int64_t left = std::min(*resendAtMs_ - now, kMaxServerSeconds * 1000);
  return static_cast<int>((left + 999) / 1000);
}

void TelegramLoginModel::countdown() {
  // A new wait replaces the old one, so at most one countdown timer runs. When the time is already
  // past, none is armed.
  cancelCountdown();
  if (seconds() > 0) armCountdown();
}

void TelegramLoginModel::armCountdown() {
  std::weak_ptr<TelegramLoginModel> weak = weak_from_this();
  countdownTimer_ = ports_.scheduler->after(kCountdownTickMs, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // The timer that just fired is forgotten before another is armed; the other order would erase
    // the new id, and cancelCountdown() could no longer stop it.
    self->countdownTimer_.reset();
    if (self->seconds() >= 1 && !self->disposed_) self->armCountdown();
    // "You can get a new code in N s." would be wrong from now on.
    if (self->seconds() < 1 && self->error_ && self->error_.target<CooldownMessage>()) {
      // target() is non-null only if error_ holds a CooldownMessage, so a different error, such as
      // a wrong code, stays visible when the wait ends.
      self->error_ = nullptr;
    }
    // Runs on the last tick as well, which is what enables the request buttons again at 0.
    self->rebuild();
  });
}

void TelegramLoginModel::cancelCountdown() {
  if (countdownTimer_) ports_.scheduler->cancel(*countdownTimer_);
  countdownTimer_.reset();
}

// ---- Request, verification, change of the login ----

void TelegramLoginModel::submit() {
  if (codeStep()) {
    verify();
  } else {
    requestCode();
  }
}

void TelegramLoginModel::requestCode() { spawn(request(), "requesting a sign-in code"); }
void TelegramLoginModel::verify() { spawn(verifyCode(), "verifying the sign-in code"); }
void TelegramLoginModel::changeLogin() { spawn(changeId(), "changing the sign-in login"); }

void TelegramLoginModel::openBot() {
  if (busy_ || !ports_.openBot) return;
  spawn(ports_.openBot(), "opening the bot");
}

// Serves both the first request and a resend from the code step. A failed resend leaves
// challengeId_ alone, so the earlier code can still be entered.
Task<void> TelegramLoginModel::request() {
  auto self = shared_from_this();
  if (busy_ || seconds() > 0) co_return;
  LoginCheckContext context{offer_, methodsKnown_, codeStep(), method_ == LoginMethod::email};
  LoginCheck check = checkLogin(loginText_, context);
  if (!check.ok()) {
    const LoginProblem problem = *check.problem;
    // Copied so that the message keeps describing the offer the login was checked against, even if
    // a later read changes offer_.
    const LoginOffer offer = offer_;
    error_ = [problem, offer] { return loginProblemText(problem, offer); };
    rebuild();
    co_return;
  }
  // Set before the first wait, so a second press returns at the guard above.
  busy_ = true;
  error_ = nullptr;
  method_ = *check.kind == LoginKind::email ? LoginMethod::email : LoginMethod::telegram;
  rebuild();

  // Expiry counts from the sending and the resend wait from the answer, so network delay errs on
  // the careful side. Sent at 0 s and answered at 2 s with a lifetime of 300 and a wait of 60, the
  // entry expires at 300 s and a resend opens at 62 s.
  const int64_t requestedAt = ports_.scheduler->wallMs();
  try {
    Task<LoginCodeChallenge> call = ports_.api->requestLoginCode(method_, check.login);
    LoginCodeChallenge answer = co_await std::move(call);
    if (!disposed_) {
      challengeId_ = answer.id;
      codeLength_ = static_cast<int>(answer.digits);
      // Digits typed for the previous challenge don't belong to the new one.
      codeText_.clear();
      resendAtMs_ = ports_.scheduler->wallMs() + serverSeconds(answer.resendAfter) * 1000;
      countdown();
      writePending(check.login, *resendAtMs_, requestedAt + serverSeconds(answer.expiresIn) * 1000);
    }
  } catch (const AuthApiException& e) {
    if (!disposed_) {
      AuthApiException copy = e;
      error_ = [copy] { return authErrorMessage(copy); };
      if (e.code() == AuthErrorCode::otpCooldown) {
        // Replaces the plain message with the type that armCountdown() recognises and removes. The
        // wait also applies in the input step, where it disables the main button.
        error_ = CooldownMessage{copy};
        resendAtMs_ = ports_.scheduler->wallMs() + cooldownSeconds(e) * 1000;
        countdown();
      }
    }
  } catch (...) {
    vesk::diag::caught("requesting a sign-in code");
    if (!disposed_) error_ = couldNotRequest;
  }
  if (disposed_) co_return;
  busy_ = false;
  rebuild();
  co_await resetDisabledEmail();
}

Task<void> TelegramLoginModel::verifyCode() {
  auto self = shared_from_this();
  if (busy_ || !codeStep()) co_return;
  // An incomplete code is reported here and not sent to the service.
  if (static_cast<int>(codeText_.size()) != codeLength_) {
    if (method_ == LoginMethod::email) {
      error_ = [] {
        return tr("Введите код из письма.", "Enter the code from your email.",
                  "请输入邮件中的验证码。");
      };
    } else {
      error_ = [] {
        return tr("Введите шесть цифр из сообщения бота.",
                  "Enter the six digits from the bot's message.", "请输入机器人消息中的六位数字。");
      };
    }
    rebuild();
    co_return;
  }
  busy_ = true;
  error_ = nullptr;
  rebuild();
  try {
    Task<void> call = ports_.api->verifyLoginCode(method_, *challengeId_, codeText_);
    co_await std::move(call);
    // The inner try keeps a storage failure away from the handlers below, which would report a
    // failed sign-in after a successful one. The entry is removed even if the screen has gone
    // meanwhile, so a used challenge doesn't come back at the next start.
    try {
      removePending();
    } catch (...) {
      vesk::diag::caught("verifying the sign-in code");
      // Signed in all the same; the entry expires on its own.
    }
  } catch (const AuthApiException& e) {
    if (!disposed_) {
      AuthApiException copy = e;
      error_ = [copy] { return authErrorMessage(copy); };
      // Only a wrong code empties the field. After a network error, for example, the same digits
      // can be sent again without retyping.
      if (e.code() == AuthErrorCode::otpWrong) codeText_.clear();
    }
  } catch (...) {
    vesk::diag::caught("verifying the sign-in code");
    if (!disposed_) error_ = couldNotSignIn;
  }
  if (disposed_) co_return;
  busy_ = false;
  rebuild();
  co_await resetDisabledEmail();
}

// Contains no wait, so it runs from start to end in one go; listeners see busy_ only during the
// first rebuild().
Task<void> TelegramLoginModel::changeId() {
  auto self = shared_from_this();
  busy_ = true;
  challengeId_.reset();
  error_ = nullptr;
  // Dropping the time makes seconds() return 0, so a corrected login can be requested at once.
  resendAtMs_.reset();
  rebuild();
  codeText_.clear();
  cancelCountdown();
  try {
    removePending();
  } catch (...) {
    vesk::diag::caught("changing the sign-in login");
    // The entry stays on disk; a restart may show the code step once more until it expires.
  }
  if (disposed_) co_return;
  busy_ = false;
  rebuild();
}

// ---- Input ----

EditValue TelegramLoginModel::editLogin(const EditValue& oldValue,
                                        const EditValue& proposed) const {
  return loginFieldEdit(offer_, oldValue, proposed);
}

EditValue TelegramLoginModel::editCode(const EditValue& oldValue, const EditValue& proposed) const {
  return codeFieldEdit(codeLength_, oldValue, proposed);
}

// Neither setter emits signalChanged(), so storing typed text does not by itself trigger a redraw.
void TelegramLoginModel::setLoginText(std::string text) { loginText_ = std::move(text); }
void TelegramLoginModel::setCodeText(std::string text) { codeText_ = std::move(text); }

// ---- Texts ----

std::optional<std::string> TelegramLoginModel::errorText() const {
  // Calling an empty std::function throws, so the check has to come first.
  if (!error_) return std::nullopt;
  return error_();
}

// The qualifier is required: inside the class the plain name finds this member, which takes no
// argument, instead of the free function.
std::string TelegramLoginModel::loginLabel() const { return vesk::loginLabel(offer_); }

LoginFieldSetup TelegramLoginModel::loginFieldSetup() const {
  return vesk::loginFieldSetup(offer_);
}

std::string TelegramLoginModel::heading() const {
  if (!codeStep()) return tr("Вход", "Sign in", "登录");
  if (emailCode()) return tr("Код из письма", "Code from email", "邮件验证码");
  return tr("Код из Telegram", "Code from Telegram", "Telegram 验证码");
}

std::string TelegramLoginModel::codeHint() const {
  // The field's text may carry spaces around the login; they are removed for display and before
  // the username test.
  const std::string login = trimSpaces(loginText_);
  const std::string bot = botName();
  if (emailCode()) {
    return tr("Введите код, отправленный на " + login + ".",
              "Enter the code sent to " + login + ".", "请输入发送至 " + login + " 的验证码。");
  }
  if (LoginInputFormatter::isUsername(login)) {
    return tr("Откройте " + bot +
                  " в Telegram и введите код из чата. Если код не пришёл, нажмите «Старт» в "
                  "боте и запросите новый код.",
              "Open " + bot +
                  " in Telegram and enter the code from the chat. If it hasn’t arrived, tap "
                  "Start in the bot and request a new code.",
              "在 Telegram 中打开 " + bot +
                  "，输入聊天中的验证码。如果没有收到，请在机器人中点击“开始”，然后重新获取"
                  "验证码。");
  }
  return tr("Введите код от " + bot + " для ID " + login + ".",
            "Enter the code from " + bot + " for ID " + login + ".",
            "请输入 " + bot + " 发送给 ID " + login + " 的验证码。");
}

std::string TelegramLoginModel::mainButtonText() const {
  if (busy_) return tr("Подождите…", "Please wait…", "请稍候…");
  return tr("Войти", "Sign in", "登录");
}

bool TelegramLoginModel::mainButtonEnabled() const {
  // The wait blocks only the input step. With 30 s left, a code can still be verified, but a new
  // one can't be requested.
  return !busy_ && (codeStep() || seconds() <= 0);
}

std::string TelegramLoginModel::resendButtonText() const {
  // Read once, so the test and the text use the same number even if the second changes in between.
  const int n = seconds();
  if (n > 0) {
    const std::string s = std::to_string(n);
    return tr("Новый код через " + s + " с", "New code in " + s + " s", s + " 秒后可获取新验证码");
  }
  return tr("Получить новый код", "Get a new code", "获取新验证码");
}

bool TelegramLoginModel::resendButtonEnabled() const { return !busy_ && seconds() <= 0; }

std::string TelegramLoginModel::changeButtonText() const {
  if (emailCode()) return tr("Изменить email", "Change email", "更改邮箱");
  if (LoginInputFormatter::isUsername(trimSpaces(loginText_))) {
    return tr("Изменить username", "Change username", "更改用户名");
  }
  return tr("Изменить ID", "Change ID", "更改 ID");
}

// The order decides: a Telegram code step with usernames offered leads to the bot, even when
// e-mail is offered too. The account texts cover the remaining cases.
std::optional<std::string> TelegramLoginModel::botButtonText() const {
  if (emailCode()) return std::nullopt;
  if (codeStep() && offer_.username) {
    return tr("Открыть бота в Telegram", "Open Telegram bot", "打开 Telegram 机器人");
  }
  if (offer_.email) {
    return tr("Создать аккаунт через Telegram", "Create account with Telegram",
              "通过 Telegram 创建账户");
  }
  return tr("Создать аккаунт", "Create account", "创建账户");
}

std::string TelegramLoginModel::inputHint() const {
  const std::string bot = botName();
  // Both kinds together must be tested first, since each single test below would match as well.
  // The last text is for an offer with neither kind.
  if (offer_.username && offer_.email) {
    return tr("Для Telegram код придёт в " + bot + ". Для email проверьте почту.",
              "For Telegram, find your code in " + bot + ". For email, check your inbox.",
              "Telegram 验证码请在 " + bot + " 中查看；邮箱验证码请查收邮件。");
  }
  if (offer_.username) {
    return tr(
        "Введите ID из бота или ваш username в Telegram. Код придёт в чат с " + bot + ".",
        "Enter the ID from the bot or your Telegram username. Find your code in the chat "
        "with " +
            bot + ".",
        "请输入机器人提供的 ID 或您的 Telegram 用户名。验证码会发送到与 " + bot + " 的聊天中。");
  }
  if (offer_.email) {
    return tr("Введите email, чтобы войти или зарегистрироваться в Orvo. Мы пришлём код на почту.",
              "Enter your email to sign in or register with Orvo. We’ll email you a code.",
              "输入邮箱即可登录或注册 Orvo，我们会将验证码发送到您的邮箱。");
  }
  return tr("В боте нажмите «Старт», затем вернитесь в приложение.",
            "In the bot, tap “Start”, then come back to the app.",
            "在机器人中点击“开始”，然后返回应用。");
}

}  // namespace vesk
