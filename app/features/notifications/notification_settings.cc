/*
 * Shows a bottom sheet in which the signed-in account turns its notice categories on or off, and
 * the button that opens it. The model holds the switches, permission, error and saving flag; its
 * coroutines get their data through the notification center and call changed() once they have
 * altered that state. The sheet answers by running render(), which sets the widgets from the model
 * alone, so a click never settles a switch by itself but goes through toggle() and comes back as a
 * render. Closing the sheet closes the model, and a coroutine still waiting then finishes without
 * touching the screen state.
 */
#include "features/notifications/notification_settings.h"

#include <gtkmm.h>

#include <map>

#include "core/brand/icon_art.h"
#include "core/diag/log.h"
#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "core/theme/motion_entrance.h"
#include "core/theme/motion_size.h"
#include "core/theme/theme.h"
#include "features/auth/auth_notifier.h"
#include "features/common/bottom_sheet.h"
#include "features/common/focus_keeper.h"
#include "features/notifications/notification_center.h"

namespace vesk {
namespace {

constexpr const char* kCss = "/app/veskdovi/style/notification_settings.css";

// Lets long text break even inside a word, and limits the label's natural width to 48 characters
// so that a long translation doesn't widen the sheet.
void wrap(Gtk::Label& label) {
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label.set_max_width_chars(48);
  label.set_xalign(0);
}

}  // namespace

// --- the state ---

std::shared_ptr<NotificationSettingsModel> NotificationSettingsModel::create(Ports ports) {
  // The model must be owned by a shared_ptr, since load(), toggle() and allow() call
  // shared_from_this().
  return std::shared_ptr<NotificationSettingsModel>(
      new NotificationSettingsModel(std::move(ports)));
}

// Returns a copy of the signed-in state, or nothing without an auth port or a signed-in account.
// Callers can keep the copy across a wait even if the account changes meanwhile.
std::optional<AuthAuthenticated> NotificationSettingsModel::session() const {
  if (!ports_.auth) return std::nullopt;
  AuthState state = ports_.auth();
  if (auto* auth = std::get_if<AuthAuthenticated>(&state)) return *auth;
  return std::nullopt;
}

Task<void> NotificationSettingsModel::load() {
  // Holds the model alive while the coroutine waits, as the sheet may drop its own reference in
  // that time.
  auto self = shared_from_this();
  auto auth = session();
  if (!auth || !ports_.center) co_return;
  const std::string permission = ports_.center->permission();
  std::exception_ptr failure;
  try {
    Task<NoticePrefs> loading = ports_.center->loadPrefs(*auth);
    NoticePrefs prefs = co_await std::move(loading);
    // The sheet may have closed during the wait, so shown_ is read again before anything is
    // stored.
    if (!shown_) co_return;
    switches_ = prefs.switches;
    permission_ = permission;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    diag::caught("loading the notification settings", failure);
    if (!shown_) co_return;
    // The permission is stored on failure too: the hint about it depends on the permission, not on
    // whether the switches loaded. The error also ends the spinner, which render() shows only
    // while there are neither switches nor an error.
    permission_ = permission;
    error_ = Error::load;
  }
  changed();
}

// The text is looked up on each call and only the kind of error is stored, so a new render picks
// up the language of that moment.
std::optional<std::string> NotificationSettingsModel::error() const {
  if (!error_) return std::nullopt;
  switch (*error_) {
    case Error::load:
      return tr("Не удалось загрузить настройки. Проверьте подключение к интернету.",
                "Couldn't load the settings. Check your internet.",
                "无法加载设置。请检查您的网络连接。");
    case Error::save:
      return tr("Не удалось сохранить. Попробуйте ещё раз.", "Couldn't save. Please try again.",
                "无法保存，请重试。");
    case Error::allow:
      return tr("Разрешите уведомления для Vesk Dovi в настройках системы.",
                "Allow notifications for Vesk Dovi in the system settings.",
                "请在系统设置中允许 Vesk Dovi 发送通知。");
  }
  return std::nullopt;
}

// Changes the switch at once, saves, then keeps the service's answer or goes back. With expiry and
// broadcast both on, turning broadcast off shows it off immediately and sends both values, expiry
// true and broadcast false; if the save fails, both are on again and the save error shows.
Task<void> NotificationSettingsModel::toggle(std::string category, bool value) {
  auto self = shared_from_this();
  auto auth = session();
  // One save runs at a time. A second one would take the unconfirmed values as its state to go
  // back to.
  if (!auth || !ports_.center || !switches_ || saving_) co_return;
  const Switches before = *switches_;
  saving_ = true;
  error_.reset();
  for (auto& [name, on] : *switches_) {
    if (name == category) on = value;
  }
  changed();
  // The whole set is sent, not just the changed category.
  std::map<std::string, bool> all(switches_->begin(), switches_->end());
  std::exception_ptr failure;
  try {
    Task<NoticePrefs> saving = ports_.center->savePrefs(*auth, std::move(all));
    NoticePrefs answer = co_await std::move(saving);
    // The answer replaces the local values, so the sheet shows what the service reports even where
    // it differs from the request.
    if (shown_) switches_ = answer.switches;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    diag::caught("changing a notification setting", failure);
    if (shown_) {
      switches_ = before;
      error_ = Error::save;
    }
  }
  if (!shown_) co_return;
  saving_ = false;
  changed();
}

Task<void> NotificationSettingsModel::allow() {
  auto self = shared_from_this();
  if (!ports_.center) co_return;
  NotificationCenter& center = *ports_.center;
  Task<std::string> asking = center.requestPermission();
  const std::string answer = co_await std::move(asking);
  // The error appears only if permission was not granted and the system settings could not be
  // opened either. It becomes visible with changed() below, after the sync.
  if (answer != "granted" && !center.openSystemSettings() && shown_) {
    error_ = Error::allow;
  }
  const std::string now = center.permission();
  // The session is read after the request has finished, so the sync goes to the account signed in
  // by then.
  if (auto auth = session()) {
    Task<void> syncing = center.syncPermission(*auth);
    co_await std::move(syncing);
  }
  if (!shown_) co_return;
  permission_ = now;
  changed();
}

// --- the sheet ---

std::string NotificationSettingsSheet::categoryTitle(const std::string& category) {
  if (category == "expiry") return tr("Окончание подписки", "Subscription ending", "订阅即将到期");
  if (category == "broadcast") return tr("Новости и предложения", "News and offers", "新闻和优惠");
  if (category == "update") return tr("Новые версии приложения", "New app versions", "应用新版本");
  if (category == "assistant") return tr("Ответы ассистента", "Assistant replies", "助手回复");
  if (category == "support") return tr("Ответы поддержки", "Support replies", "客服回复");
  // A category without a title here shows its raw name; its subtitle is empty.
  return category;
}

std::string NotificationSettingsSheet::categorySubtitle(const std::string& category) {
  if (category == "expiry") {
    return tr("За 3 дня, накануне и в последний день",
              "3 days before, the day before and on the last day", "到期前 3 天、前一天和最后一天");
  }
  if (category == "broadcast") {
    return tr("Сообщения от команды Vesk", "Messages from the Vesk team", "来自 Vesk 团队的消息");
  }
  if (category == "update") {
    return tr("Когда выходит обновление", "When an update comes out", "有更新发布时");
  }
  if (category == "assistant") {
    return tr("Если ответ пришёл, пока приложение в фоне",
              "If a reply comes while the app is in the background", "当应用在后台时收到回复");
  }
  if (category == "support") {
    return tr("Когда вам пишет сотрудник поддержки", "When a support agent messages you",
              "当客服人员给您发消息时");
  }
  return {};
}

NotificationSettingsSheet::NotificationSettingsSheet(
    std::shared_ptr<NotificationSettingsModel> model)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10), model_(std::move(model)) {
  addFeatureStyles(kCss);
  set_name("notification-settings-sheet");

  title_.get_style_context()->add_class("vesk-notify-heading");
  title_.set_xalign(0);
  Relabel::label(title_, [] { return tr("Уведомления", "Notifications", "通知"); });
  pack_start(title_, Gtk::PACK_SHRINK);

  wrap(hintText_);
  hint_.pack_start(hintText_, Gtk::PACK_SHRINK);
  allow_.set_name("allow-notifications");
  allow_.add(allowLabel_);
  allow_.set_halign(Gtk::ALIGN_START);
  styleOutlined(allow_);
  allow_.signal_clicked().connect([this] { spawn(model_->allow(), "allowing notifications"); });
  // The hint goes once the permission is known: the first switch then takes the focus.
  focus_keeper::setSuccessors(allow_, {"notify-expiry", "notify-broadcast", "notify-update",
                                       "notify-assistant", "notify-support"});
  hint_.pack_start(allow_, Gtk::PACK_SHRINK);
  // Keeps a show_all() on a parent from revealing the hint; render() alone decides. The spinner,
  // the rows and the error are set up the same way.
  hint_.set_no_show_all(true);
  pack_start(hint_, Gtk::PACK_SHRINK);

  spinner_.set_name("notification-settings-progress");
  spinner_.set_size_request(28, 28);
  spinner_.set_halign(Gtk::ALIGN_CENTER);
  spinner_.set_no_show_all(true);
  pack_start(spinner_, Gtk::PACK_SHRINK);

  rows_.set_no_show_all(true);
  buildRows();
  pack_start(*Gtk::make_managed<MotionEntrance>(rows_, 5), Gtk::PACK_SHRINK);

  wrap(error_);
  error_.set_name("notification-settings-error");
  error_.get_style_context()->add_class("vesk-notify-error");
  if (auto accessible = error_.get_accessible()) accessible->set_role(Atk::ROLE_ALERT);
  error_.set_no_show_all(true);
  pack_start(error_, Gtk::PACK_SHRINK);

  wrap(footer_);
  footer_.get_style_context()->add_class("vesk-notify-footer");
  Relabel::label(footer_, [] {
    return tr("На компьютере уведомления приходят, пока приложение запущено.",
              "On a computer, notifications come while the app is running.",
              "在电脑上，应用运行时才会收到通知。");
  });
  pack_start(footer_, Gtk::PACK_SHRINK);

  // Connected before load() is started, so its result reaches render(). The render() below gives
  // the sheet its first look, with the spinner if no switches are there yet.
  changed_ = model_->signalChanged().connect([this] { render(); });
  // The hint and error texts are set by render() rather than through Relabel::label, so they need
  // a full render to be retranslated.
  Relabel::follow(*this, [this] { render(); });
  render();
  spawn(model_->load(), "loading the notification settings");
}

NotificationSettingsSheet::~NotificationSettingsSheet() {
  // A running coroutine can keep the model alive after the sheet, so the signal is cut first;
  // otherwise changed() could call render() on a destroyed sheet.
  changed_.disconnect();
  model_->close();
}

// Gives null before the switches are loaded, for an unknown category, and for a row hidden because
// the service sent no value for it.
Gtk::Switch* NotificationSettingsSheet::switchOf(const std::string& category) const {
  const auto& switches = model_->switches();
  if (!switches) return nullptr;
  for (const Row& row : categoryRows_) {
    if (row.category == category) return row.box->get_visible() ? row.toggle : nullptr;
  }
  return nullptr;
}

void NotificationSettingsSheet::buildRows() {
  // One row per category, built once; the switches the service sent decide which show.
  for (std::string_view category : kNoticeCategories) {
    const std::string name(category);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    auto* title = Gtk::make_managed<Gtk::Label>();
    wrap(*title);
    Relabel::label(*title, [name] { return categoryTitle(name); });
    auto* subtitle = Gtk::make_managed<Gtk::Label>();
    wrap(*subtitle);
    Relabel::label(*subtitle, [name] { return categorySubtitle(name); });
    subtitle->get_style_context()->add_class("vesk-notify-subtitle");
    texts->pack_start(*title, Gtk::PACK_SHRINK);
    texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
    auto* toggle = Gtk::make_managed<Gtk::Switch>();
    toggle->set_name("notify-" + name);
    toggle->set_valign(Gtk::ALIGN_CENTER);
    Relabel::accessibleName(*toggle, [title] { return title->get_text(); });
    toggle->signal_state_set().connect(
        [this, name](bool on) {
          // Only the state decides what the switch shows; a click asks it to change.
          if (!rendering_) spawn(model_->toggle(name, on), "changing a notification setting");
          // Returning true stops GTK's default handler, which would set the switch's state itself.
          // The false below connects this handler ahead of that default one.
          return true;
        },
        false);
    row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    row->pack_start(*toggle, Gtk::PACK_SHRINK);
    // The order matters: show_all() does nothing on a widget already marked no_show_all, so the
    // row's children have to be shown first.
    row->show_all();
    row->set_no_show_all(true);
    rows_.pack_start(*row, Gtk::PACK_SHRINK);
    categoryRows_.push_back(Row{name, row, toggle});
  }
}

void NotificationSettingsSheet::render() {
  const auto& m = *model_;
  // set_active() below emits state-set just as a click does. While this flag is up the handler
  // ignores it; without it, drawing a changed value would start a save.
  rendering_ = true;
  const bool granted = m.permission() == "granted";
  if (!granted) {
    hintText_.set_text(
        m.permission() == "denied"
            ? tr("Уведомления выключены в настройках системы — Vesk Dovi не может их показывать.",
                 "Notifications are off in the system settings — Vesk Dovi cannot show them.",
                 "系统设置中已关闭通知，Vesk Dovi 无法显示通知。")
            : tr("Разрешите уведомления, чтобы не пропустить окончание подписки или обновление.",
                 "Allow notifications so you don't miss the end of your subscription or an update.",
                 "允许通知，以免错过订阅到期或更新。"));
    allowLabel_.set_text(tr("Разрешить уведомления", "Allow notifications", "允许通知"));
    hint_.show();
    // The hint's children are shown one by one, since show_all() on the box would stop at its
    // no_show_all mark.
    hintText_.show();
    allow_.show_all();
  } else {
    hint_.hide();
  }

  const auto& switches = m.switches();
  if (!switches && !m.error()) {
    spinner_.show();
    spinner_.start();
  } else {
    spinner_.stop();
    spinner_.hide();
  }

  if (switches) {
    for (const Row& row : categoryRows_) {
      // Stays empty when the service sent no value for the category, which hides the row; the
      // fallback of true then only fills an unseen switch.
      std::optional<bool> on;
      for (const auto& entry : *switches) {
        if (entry.first == row.category) on = entry.second;
      }
      row.box->set_visible(on.has_value());
      row.toggle->set_active(on.value_or(true));
      // Both calls are needed: set_active() moves the slider, but the handler that returns true
      // keeps the state from following it.
      row.toggle->set_state(on.value_or(true));
      row.toggle->set_sensitive(!m.saving());
    }
    rows_.show();
  } else {
    rows_.hide();
  }

  if (m.error()) {
    error_.set_text(*m.error());
    error_.show();
  } else {
    error_.hide();
  }
  rendering_ = false;
  // A switch disabled during its save takes the focus back once the save is over.
  focus_keeper::settle(*this);
}

NotificationsButton::NotificationsButton(
    std::function<std::shared_ptr<NotificationSettingsModel>()> makeModel)
    : makeModel_(std::move(makeModel)) {
  set_name("notifications-button");
  add(*Gtk::make_managed<ArtIcon>(IconArt::bell, 24));
  styleFramed(*this);
  // Without a factory from the caller, the app's own session and center are used. They are looked
  // up at each opening, so a center put in place by overrideNotificationCenter() before the click
  // is the one used.
  if (!makeModel_) {
    makeModel_ = [] {
      NotificationSettingsModel::Ports ports;
      ports.auth = [] { return authNotifierProvider().state(); };
      ports.center = &notificationCenterProvider();
      return NotificationSettingsModel::create(std::move(ports));
    };
  }
  signal_clicked().connect([this] { open(); });
  Relabel::follow(*this, [this] { retitle(); });
}

void NotificationsButton::retitle() {
  const std::string tip = tr("Уведомления", "Notifications", "通知");
  set_tooltip_text(tip);
  if (auto accessible = get_accessible()) accessible->set_name(tip);
}

// Each opening gets a new model and so loads the switches afresh. The returned pointer is
// borrowed, and null means the sheet did not open.
NotificationSettingsSheet* NotificationsButton::open() {
  auto* sheet = Gtk::make_managed<NotificationSettingsSheet>(makeModel_());
  if (!BottomSheet::open(*this, *sheet)) {
    // A sheet that was not opened has no parent to destroy it, so it is deleted here; its
    // destructor also closes the model whose load has been started.
    delete sheet;
    return nullptr;
  }
  return sheet;
}

}  // namespace vesk
