/*
 * Builds the account sheet, the button that opens it and the question asked before a deletion. The
 * button keeps a set of actions and copies it into a new sheet on opening, so a sheet works with
 * the values of that moment. Inside the sheet, confirm() runs the deletion as a coroutine and
 * changes deleting_ and error_, and render() turns those two into texts, sensitivity and the error
 * line. Code that changes either has to call render() afterwards. Since the sheet can disappear
 * during a wait, confirm() tests a copied shown_ before it touches members again.
 */
#include "features/account/account_sheet.h"

#include <gtkmm.h>

#include "core/async/completer.h"
#include "core/brand/brand.h"
#include "core/brand/icon_art.h"
#include "core/diag/log.h"
#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "core/theme/motion_entrance.h"
#include "core/theme/motion_size.h"
#include "core/theme/theme.h"
#include "features/common/bottom_sheet.h"
#include "features/common/focus_keeper.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

constexpr const char* kCss = "/app/veskdovi/style/account_sheet.css";

// Captures the three pointers, not the characters, and calls tr anew on each run, so the text can
// follow a language change. The arguments must outlive the returned function, as string literals
// do.
TextFn text(const char* ru, const char* en, const char* zh) {
  return [=] { return tr(ru, en, zh); };
}

void wrap(Gtk::Label& label) {
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  // A scrolled sheet measures its content at the content's natural width.
  label.set_max_width_chars(48);
  label.set_xalign(0);
}

// A settings row: an icon, a title and an optional subtitle in one flat button.
Gtk::Button* row(IconArt icon, Gtk::Label& title, Gtk::Label* subtitle, const char* name) {
  // The button and its boxes are managed, so the container they are packed into owns them. The
  // labels come from the caller: deleteTitle_ is a member of the sheet, the others are managed.
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->get_style_context()->add_class("vesk-account-row");
  button->set_relief(Gtk::RELIEF_NONE);
  button->set_focus_on_click(false);
  button->set_name(name);
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  line->pack_start(*Gtk::make_managed<ArtIcon>(icon, 22), Gtk::PACK_SHRINK);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  title.set_xalign(0);
  texts->pack_start(title, Gtk::PACK_SHRINK);
  if (subtitle) {
    wrap(*subtitle);
    subtitle->get_style_context()->add_class("vesk-account-subtitle");
    texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
  }
  line->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  button->add(*line);
  return button;
}

}  // namespace

std::string AccountSheet::versionText() {
  return tr("Версия ", "Version ", "版本 ") + std::string(deployment::kAppVersion) + " (" +
         std::string(deployment::kBuildNumber) + ")";
}

// Shows the question and waits for its response. `from` is used only before the wait, so it may
// disappear while the dialog is open.
Task<std::optional<bool>> AccountSheet::askDelete(Gtk::Widget& from) {
  addFeatureStyles(kCss);
  // Not managed and without an owner: the response handler below deletes it.
  auto* dialog = new Gtk::Dialog();
  dialog->set_name("delete-account-dialog");
  dialog->set_modal(true);
  dialog->set_resizable(false);
  // For a widget outside a window, get_toplevel returns a widget that is no window; the dialog
  // then simply has no parent.
  if (auto* top = dynamic_cast<Gtk::Window*>(from.get_toplevel())) dialog->set_transient_for(*top);
  dialog->set_title(tr("Удалить аккаунт?", "Delete your account?", "删除您的账户？"));
  auto* area = dialog->get_content_area();
  area->set_spacing(12);
  area->set_border_width(16);
  auto* title = Gtk::make_managed<Gtk::Label>();
  title->set_text(dialog->get_title());
  title->get_style_context()->add_class("vesk-account-heading");
  title->set_xalign(0);
  area->pack_start(*title, Gtk::PACK_SHRINK);
  for (const std::string& paragraph :
       {tr("Будут удалены ваш аккаунт приложения, все его устройства с ключами подключения и "
           "входы — приложение выйдет из аккаунта на всех устройствах.",
           "This deletes your app account, all its devices with their connection keys, and its "
           "sign-ins — the app signs out on every device.",
           "这将删除您的应用账户、其所有设备及其连接密钥以及登录记录——应用将在所有设备上退出登录"
           "。"),
        tr("Подписка, платежи и история чата в Telegram-боте @vesksarn_bot сохранятся: вы можете "
           "снова войти в любой момент. Чтобы удалить и их, напишите в поддержку в боте.",
           "Your subscription, payments and chat history in the Telegram bot @vesksarn_bot stay: "
           "you can sign in again at any time. To delete them too, write to support in the bot.",
           "您在 Telegram 机器人 @vesksarn_bot 中的订阅、付款和聊天记录将保留：您可以随时重新登录。"
           "如需一并删除，请在机器人中联系客服。")}) {
    auto* label = Gtk::make_managed<Gtk::Label>();
    label->set_text(paragraph);
    label->set_line_wrap(true);
    label->set_max_width_chars(44);
    label->set_xalign(0);
    area->pack_start(*label, Gtk::PACK_SHRINK);
  }
  auto* cancel = dialog->add_button(tr("Отмена", "Cancel", "取消"), Gtk::RESPONSE_CANCEL);
  auto* remove = dialog->add_button(tr("Удалить", "Delete", "删除"), Gtk::RESPONSE_ACCEPT);
  cancel->set_name("delete-account-cancel");
  remove->set_name("delete-account-confirm");
  remove->get_style_context()->add_class("vesk-danger-filled");

  Completer<std::optional<bool>> answer;
  // The handler holds a copy of the completer that the coroutine awaits below, and it outlives
  // this block because the dialog owns the connection.
  dialog->signal_response().connect([dialog, answer](int response) mutable {
    // Escape or closing the window gives a response other than these two and ends as nullopt.
    // confirm() goes on only for true, so both other answers leave the account alone.
    if (response == Gtk::RESPONSE_ACCEPT) {
      answer.complete(true);
    } else if (response == Gtk::RESPONSE_CANCEL) {
      answer.complete(false);
    } else {
      answer.complete(std::nullopt);  // dismissed otherwise: no answer
    }
    dialog->hide();
    // Deleted from the idle loop because the dialog is still emitting this signal; deleting it
    // here would destroy the object under its own emission.
    Glib::signal_idle().connect_once([dialog] { delete dialog; });
  });
  dialog->show_all();
  co_return co_await answer;
}

AccountSheet::AccountSheet(AccountActions actions, std::function<void()> close)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6),
      actions_(std::move(actions)),
      close_(std::move(close)) {
  addFeatureStyles(kCss);
  set_name("account-sheet");
  // Unset seams get the app's defaults here, so later code calls opener and confirmDelete without
  // testing them. deleteAccount and setSimpleLayout may stay empty and are tested where they are
  // used.
  if (!actions_.opener) actions_.opener = openLinkOutside;
  if (!actions_.confirmDelete) actions_.confirmDelete = askDelete;
  const bool simple = actions_.simpleLayout;

  if (!simple) {
    auto* heading = Gtk::make_managed<Gtk::Label>();
    heading->get_style_context()->add_class("vesk-account-heading");
    heading->set_xalign(0);
    heading->set_margin_bottom(6);
    Relabel::label(*heading, text("Аккаунт", "Account", "账户"));
    pack_start(*heading, Gtk::PACK_SHRINK);
  }

  // The layout switch is always drawn off: turning it switches the layout and closes.
  switchTitle_.set_xalign(0);
  wrap(switchTitle_);
  Relabel::label(switchTitle_,
                 simple ? text("Вернуть все кнопки", "Restore all buttons", "恢复所有按钮")
                        : text("Режим для бабушки", "Granny mode", "奶奶模式"));
  switch_.set_name("granny-mode-switch");
  switch_.set_active(false);
  switch_.set_valign(Gtk::ALIGN_CENTER);
  Relabel::accessibleName(switch_, [this] { return switchTitle_.get_text(); });
  // Connected before the default handler (the `false` at the end). Returning true stops that
  // handler, which would otherwise bring the switch's state in line with its on position.
  switch_.signal_state_set().connect(
      [this](bool on) {
        // set_active(false) below emits this signal again, with on=false. That nested call returns
        // here, so one click switches the layout once.
        if (!on || resetting_) return true;
        // The switch keeps the off position, whatever the layout.
        resetting_ = true;
        switch_.set_active(false);
        resetting_ = false;
        // A click that arrives during a deletion still puts the switch back, but must not close
        // the sheet.
        if (deleting_) return true;
        // Flips the value the sheet was opened with: opened with simpleLayout=false, it asks for
        // true. This comes before closing, because the sheet may be gone afterwards.
        if (actions_.setSimpleLayout) actions_.setSimpleLayout(!actions_.simpleLayout);
        closeSheet();
        return true;
      },
      false);
  switchRow_.pack_start(switchTitle_, Gtk::PACK_EXPAND_WIDGET);
  switchRow_.pack_start(switch_, Gtk::PACK_SHRINK);
  switchRow_.set_margin_top(4);
  switchRow_.set_margin_bottom(4);
  pack_start(switchRow_, Gtk::PACK_SHRINK);

  if (!simple) {
    auto* privacyTitle = Gtk::make_managed<Gtk::Label>();
    Relabel::label(*privacyTitle,
                   text("Политика конфиденциальности", "Privacy policy", "隐私政策"));
    // privacy_ and delete_ stay null in the simple layout, so users of privacyRow() and
    // deleteRow() must test for null.
    privacy_ = row(IconArt::shield, *privacyTitle, nullptr, "privacy-policy");
    privacy_->signal_clicked().connect([this] {
      // The sheet stays open; a failure to open the page is not reported.
      spawn(actions_.opener(Brand::privacyPolicy()), "opening the privacy policy");
    });
    pack_start(*privacy_, Gtk::PACK_SHRINK);

    auto* subtitle = Gtk::make_managed<Gtk::Label>();
    Relabel::label(*subtitle, text("Аккаунт приложения, его устройства и входы",
                                   "Your app account, its devices and sign-ins",
                                   "您的应用账户、其设备和登录记录"));
    deleteTitle_.get_style_context()->add_class("vesk-account-danger");
    delete_ = row(IconArt::trash, deleteTitle_, subtitle, "delete-account");
    delete_->get_child()->get_style_context()->add_class("vesk-account-danger");
    delete_->signal_clicked().connect([this] { spawn(confirm(), "deleting the account"); });
    pack_start(*delete_, Gtk::PACK_SHRINK);

    wrap(errorLabel_);
    errorLabel_.set_name("account-error");
    errorLabel_.get_style_context()->add_class("vesk-account-error");
    // Assistive technology announces it when it appears.
    if (auto accessible = errorLabel_.get_accessible()) accessible->set_role(Atk::ROLE_ALERT);
    // Keeps a show_all on a parent from revealing the empty line; render() shows it when there is
    // an error.
    errorLabel_.set_no_show_all(true);
    // render() finds this entrance as the label's direct parent, so another container put between
    // the two would silently end the animation.
    auto* entrance = Gtk::make_managed<MotionEntrance>(errorLabel_, 5);
    errorSlot_.pack_start(*entrance, Gtk::PACK_SHRINK);
    pack_start(*Gtk::make_managed<MotionSize>(errorSlot_, 0.0f, 0.0f), Gtk::PACK_SHRINK);
  }

  version_.set_name("account-version");
  version_.get_style_context()->add_class("vesk-account-version");
  version_.set_halign(Gtk::ALIGN_CENTER);
  version_.set_margin_top(12);
  Relabel::label(version_, [] { return versionText(); });
  pack_start(version_, Gtk::PACK_SHRINK);

  // Kept as a function of its own so that confirm() can copy it and ask about the sheet without
  // touching the sheet.
  shown_ = whileShown(*this);
  Relabel::follow(*this, [this] { render(); });
}

// A callback given at construction wins; without it the enclosing bottom sheet closes, and with
// neither nothing happens.
void AccountSheet::closeSheet() {
  if (close_) {
    close_();
  } else if (auto* sheet = BottomSheet::of(*this)) {
    sheet->close();
  }
}

void AccountSheet::render() {
  switch_.set_sensitive(!deleting_);
  // The simple layout has no delete row and its error line is not packed, so only the switch and
  // the focus need settling.
  if (!delete_) {
    focus_keeper::settle(*this);
    return;
  }
  deleteTitle_.set_text(deleting_ ? tr("Удаление…", "Deleting…", "正在删除…")
                                  : tr("Удалить аккаунт", "Delete account", "删除账户"));
  delete_->set_sensitive(!deleting_);
  // Read before show(), so the entrance plays when the line appears and not when a visible error
  // is rendered again, for instance in another language.
  const bool had = errorLabel_.get_visible();
  if (error_) {
    errorLabel_.set_text(*error_);
    errorLabel_.show();
    if (!had) {
      if (auto* entrance = dynamic_cast<MotionEntrance*>(errorLabel_.get_parent())) {
        entrance->show();
        entrance->restart();
      }
    }
  } else {
    errorLabel_.hide();
  }
  // The row disabled while deleting takes the focus back once it is enabled again.
  focus_keeper::settle(*this);
}

// Asks, disables the row, deletes, then either closes the sheet or shows the error. Failures of
// the deletion end in error_ and are not passed to the caller.
Task<void> AccountSheet::confirm() {
  // Checked after every wait: the sheet may have gone meanwhile.
  auto shown = shown_;
  auto asking = actions_.confirmDelete(*this);
  std::optional<bool> answer = co_await std::move(asking);
  // An empty optional also differs from true, so cancelling and dismissing both end here, before
  // any state has changed.
  if (answer != true || !shown()) co_return;
  deleting_ = true;
  error_.reset();
  render();
  bool failed = false;
  try {
    // Without a deleteAccount action an empty task takes its place and counts as success. Its
    // lambda captures nothing, so the coroutine can outlive the lambda object. The call stands
    // inside the try, so a throw while making the task is caught too.
    auto deleting =
        actions_.deleteAccount ? actions_.deleteAccount() : []() -> Task<void> { co_return; }();
    co_await std::move(deleting);
  } catch (...) {
    vesk::diag::caught("deleting the account");
    failed = true;
  }
  // Has to come before any member is used: `shown` is a local copy, while `this` may already be
  // destroyed.
  if (!shown()) co_return;
  // deleting_ stays true on success, so the row and the switch remain disabled while the sheet
  // goes away.
  if (!failed) {
    // Signed out: the session gate shows the sign-in screen.
    closeSheet();
    co_return;
  }
  deleting_ = false;
  error_ = tr("Не удалось удалить аккаунт. Проверьте подключение к интернету и попробуйте ещё раз.",
              "Couldn't delete the account. Check your internet connection and try again.",
              "无法删除账户。请检查您的网络连接后重试。");
  render();
}

AccountButton::AccountButton(AccountActions actions) : actions_(std::move(actions)) {
  set_name("account-button");
  // The icon goes in first because styleFramed expects the button to have its content.
  add(*Gtk::make_managed<ArtIcon>(IconArt::person, 24));
  styleFramed(*this);
  signal_clicked().connect([this] { open(); });
  Relabel::follow(*this, [this] { retitle(); });
}

// Affects the tooltip and the next sheet; a sheet already open keeps its own copy of the old
// actions.
void AccountButton::setActions(AccountActions actions) {
  actions_ = std::move(actions);
  retitle();
}

void AccountButton::retitle() {
  const std::string tip = actions_.simpleLayout ? tr("Настройки", "Settings", "设置")
                                                : tr("Аккаунт", "Account", "账户");
  set_tooltip_text(tip);
  if (auto accessible = get_accessible()) accessible->set_name(tip);
}

void AccountButton::open() {
  // The sheet closes through the bottom sheet that holds it.
  BottomSheet::open(*this, *Gtk::make_managed<AccountSheet>(actions_, nullptr));
}

}  // namespace vesk
