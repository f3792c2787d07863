/*
 * The support conversation page: it shows the state of a SupportChatModel and passes clicks,
 * scrolling and composed text back to it. The constructor gives the model functions that measure
 * this page's widgets, builds the layout, subscribes to model and account changes, and only then
 * starts the model. Those changes lead to render(), which hides everything for a foreign account
 * and otherwise refreshes rows, error and composer. open() shows the page through a navigator and
 * returns to a live one for the same account instead of stacking a second.
 */
#include "features/chat/support_chat.h"

#include <glib.h>
#include <gtkmm.h>

#include <algorithm>
#include <utility>

#include "common/json_read.h"
#include "core/async/scheduler.h"
#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "core/net/app_api_client.h"
#include "core/platform/lifecycle.h"
#include "core/theme/theme.h"
#include "features/chat/chat_account.h"
#include "features/chat/chat_style.h"
#include "features/chat/support_unread.h"
#include "features/common/page_navigator.h"
#include "vesk/deployment.h"

namespace vesk {

namespace {

using RouteKey = std::pair<PageNavigator*, int64_t>;

// Weak pointers, so this registry never keeps a closed page's route alive. The navigator is part
// of the key: the same account may have one page in each navigator.
std::map<RouteKey, std::weak_ptr<PageRoute>>& openRoutes() {
  static std::map<RouteKey, std::weak_ptr<PageRoute>> routes;
  return routes;
}

SupportChatModel::Ports appPorts() {
  SupportChatModel::Ports ports;
  ports.client = net::appApiClientProvider();
  ports.account = &appChatAccount();
  ports.scheduler = &MainLoopScheduler::instance();
  ports.lifecycle = &appLifecycle();
  ports.newRequestId = randomRequestId;
  ports.unreadChanged = [] { supportUnreadProvider().invalidate(); };
  return ports;
}

}  // namespace

std::string randomRequestId() {
  gchar* id = g_uuid_string_random();
  std::string out(id);
  g_free(id);
  return out;
}

SupportChat::SupportChat(int64_t accountId, SupportChatModel::Ports ports)
    : ChatFrame(composer_.field(), 16),
      composer_([] { return tr("Написать в поддержку", "Message support", "给客服留言"); },
                [] { return tr("Написать в поддержку", "Message support", "给客服留言"); }) {
  get_style_context()->add_class("vesk-page");
  get_style_context()->add_class("vesk-support-chat");
  ensureChatStyle(*this);
  // Kept aside because `ports` is moved into the model below, while the account subscription comes
  // after that.
  ChatAccountPort* account = ports.account;

  // False until attachRoute() has set the route, so a page still being built does not count as on
  // top.
  ports.onTop = [this] { return route_ && route_->current(); };
  ports.listArea = [this] { return areaOf(scroll_); };
  ports.rowArea = [this](int64_t id) -> std::optional<ChatRect> {
    Gtk::Widget* row = rowOf(id);
    if (!row) return std::nullopt;
    return areaOf(*row);
  };
  // Runs `check` once the rows have been laid out. Without a frame clock there is no paint to wait
  // for, so it runs from an idle callback, which track_obj drops if the page is destroyed first.
  ports.afterFrame = [this](std::function<void()> check) {
    auto clock = get_frame_clock();
    if (!clock) {
      Glib::signal_idle().connect_once(sigc::track_obj([check] { check(); }, *this));
      return;
    }
    // After the next frame is painted, when the new rows have their places.
    struct Once {
      std::function<void()> check;
      gulong id = 0;
    };
    // Owned by the signal connection: the destroy notifier passed below deletes it once the
    // handler is gone.
    auto* once = new Once{std::move(check)};
    once->id = g_signal_connect_data(
        clock->gobj(), "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer data) {
          auto* o = static_cast<Once*>(data);
          // Copied out first, because disconnecting may free `o`; nothing in it may be touched
          // afterwards.
          auto run = o->check;
          g_signal_handler_disconnect(c, o->id);
          run();
        }),
        once, [](gpointer data, GClosure*) { delete static_cast<Once*>(data); }, GConnectFlags(0));
    // Requests a frame, so that "after-paint" comes even when nothing else needs drawing.
    queue_draw();
  };
  model_ = SupportChatModel::create(accountId, std::move(ports));

  // Title bar.
  Relabel::label(title_, [] { return tr("Поддержка", "Support", "客服"); });
  title_.get_style_context()->add_class("vesk-heading");
  title_.set_xalign(0);
  header_.set_margin_start(8);
  header_.set_margin_end(12);
  header_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  frame_.pack_start(header_, Gtk::PACK_SHRINK);

  // Message list, newest at the bottom.
  older_.set_relief(Gtk::RELIEF_NONE);
  Relabel::button(older_,
                  [] { return tr("Более ранние сообщения", "Older messages", "更早的消息"); });
  styleFramed(older_);
  older_.set_halign(Gtk::ALIGN_CENTER);
  // Keeps show_all_children() from revealing the button; rebuildRows() decides its visibility.
  // show_all no longer reaches its child either, hence the explicit show() on the next line.
  older_.set_no_show_all(true);
  if (auto* child = older_.get_child()) child->show();
  older_.signal_clicked().connect(
      [this] { spawn(model_->load(true), "loading older support messages"); });
  scroll_.set_vexpand(true);
  frame_.pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  scroll_.get_vadjustment()->signal_value_changed().connect(
      [this] { spawn(model_->markVisible(), "marking support messages seen"); });
  // Fires when the list's height or the visible page changes, which happens at layout, after
  // render() has returned. The position is restored here because the new upper bound is not known
  // earlier.
  scroll_.get_vadjustment()->signal_changed().connect([this] {
    auto adj = scroll_.get_vadjustment();
    const double last = adj->get_upper() - adj->get_page_size();
    adj->set_value(jumpToEnd_ ? last : std::max(0.0, last - fromEnd_));
  });

  // Error area: the text and the support address, selectable.
  error_.set_justify(Gtk::JUSTIFY_CENTER);
  error_.set_line_wrap(true);
  error_.get_style_context()->add_class("vesk-error");
  email_.set_text(std::string(deployment::kSupportEmail));
  email_.set_selectable(true);
  email_.get_style_context()->add_class("vesk-muted");
  errorBox_.pack_start(error_, Gtk::PACK_SHRINK);
  errorBox_.pack_start(email_, Gtk::PACK_SHRINK);
  errorBox_.set_margin_bottom(6);
  // Stays hidden through show_all_children(); render() shows it on an error. Its two labels are
  // shown one by one for the same reason.
  errorBox_.set_no_show_all(true);
  error_.show();
  email_.show();
  frame_.pack_start(errorBox_, Gtk::PACK_SHRINK);

  // Composer: 1 to 4 lines, at most 3000 characters; only the button sends.
  limitComposer();
  composer_.signalSend().connect([this] {
    auto model = model_;
    // The coroutine takes everything as parameters and captures nothing, since its frame outlives
    // this lambda object. Holding the model by shared_ptr lets a send finish after the page is
    // closed.
    auto sending = [](std::shared_ptr<SupportChatModel> model, std::string text,
                      sigc::slot<void()> clear) -> Task<void> {
      Task<bool> sending = model->send(std::move(text));
      // The text is cleared only on success, so a failed message stays in the field for another
      // try.
      if (co_await std::move(sending)) clear();
    };
    // Tracked against the page: once the page is destroyed the slot is empty and calling it does
    // nothing.
    sigc::slot<void()> clear = sigc::track_obj(
        [this] {
          composer_.setText("");
          jumpToEnd_ = true;
          render();
        },
        *this);
    spawn(sending(model, composer_.text(), clear), "sending a support message");
  });
  composer_.set_margin_top(0);
  frame_.pack_start(composer_, Gtk::PACK_SHRINK);

  pack_start(frame_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();

  // Both subscriptions are in place before start(), so no change the model reports from there on
  // is missed.
  changed_ = model_->signalChanged().connect([this] { render(); });
  account_ = account->onChanged([this] { render(); });
  jumpToEnd_ = true;
  model_->start();
  // Captions and errors are read again in a new language.
  Relabel::follow(*this, [this] {
    // The key holds no language, so unchanged messages would keep their old captions. An empty key
    // never equals a built one, which contains at least "|", and so forces the rebuild.
    rowsKey_.clear();
    render();
  });
}

// The connections go first, so that neither signal can call render() on a page being destroyed.
// The model may live on for a while, held by a running send.
SupportChat::~SupportChat() {
  changed_.disconnect();
  account_.disconnect();
  model_->dispose();
}

Task<void> SupportChat::open(Gtk::Widget& context, int64_t accountId) {
  return open(context, accountId,
              [](int64_t id) { return Gtk::make_managed<SupportChat>(id, appPorts()); });
}

// Finishes at once when there is no navigator or when a live page was found and returned to;
// otherwise it finishes when the new page is popped.
Task<void> SupportChat::open(Gtk::Widget& context, int64_t accountId,
                             std::function<SupportChat*(int64_t)> make) {
  PageNavigator* navigator = PageNavigator::of(context);
  if (!navigator) co_return;
  const RouteKey key{navigator, accountId};
  auto& routes = openRoutes();
  if (auto it = routes.find(key); it != routes.end()) {
    if (auto existing = it->second.lock(); existing && existing->active()) {
      navigator->popUntil(existing);
      co_return;
    }
  }
  SupportChat* page = make(accountId);
  page->setOpener(context);
  std::shared_ptr<PageRoute> route = navigator->push(*page);
  page->attachRoute(route);
  routes[key] = route;
  std::weak_ptr<PageRoute> weak = route;
  Task<void> closing = route->popped();
  // The waiting coroutine must not hold the route itself; the weak pointer is enough to recognise
  // it afterwards.
  route.reset();
  co_await std::move(closing);
  auto& after = openRoutes();
  if (auto it = after.find(key); it != after.end()) {
    // Another open() may have stored a newer route under this key during the wait. The entry is
    // erased only if it has expired or is still this call's route.
    auto held = it->second.lock();
    if (!held || held == weak.lock()) after.erase(it);
  }
}

Gtk::Widget* SupportChat::rowOf(int64_t id) const {
  auto it = rowKeys_.find(id);
  return it == rowKeys_.end() ? nullptr : it->second;
}

bool SupportChat::framed() const { return frame_.get_visible(); }

// The widget's rectangle in its toplevel's coordinates, so that the list's and the rows' areas can
// be compared directly. None while the widget is unmapped or unrealized.
std::optional<ChatRect> SupportChat::areaOf(Gtk::Widget& widget) const {
  Gtk::Widget* top = widget.get_toplevel();
  if (!top || !widget.get_mapped() || !widget.get_realized()) return std::nullopt;
  int x = 0;
  int y = 0;
  if (!widget.translate_coordinates(*top, 0, 0, x, y)) return std::nullopt;
  Gtk::Allocation a = widget.get_allocation();
  // GTK reports 1 x 1 for a widget that has not been laid out yet, which is no real place.
  if (a.get_width() <= 1 && a.get_height() <= 1) return std::nullopt;
  return ChatRect{double(x), double(y), double(a.get_width()), double(a.get_height())};
}

void SupportChat::limitComposer() {
  // Every insertion (typing, paste, drop, set_text) is cut to the room left before it lands,
  // so what the composer already holds is never dropped. Counted and cut in characters (code
  // points), never inside one.
  g_signal_connect(composer_.field().get_buffer()->gobj(), "insert-text",
                   G_CALLBACK(+[](GtkTextBuffer* buffer, GtkTextIter* location, gchar* text,
                                  gint bytes, gpointer) {
                     const gint held = gtk_text_buffer_get_char_count(buffer);
                     // In characters, not bytes: with a limit of 3000 and 2990 held, the room is
                     // 10, and a paste of 25 characters keeps its first 10.
                     const glong room = std::max(0, kMaxComposerChars - held);
                     // A negative length means NUL-terminated text, which has no known end to
                     // clamp to.
                     const gchar* end = bytes < 0 ? nullptr : text + bytes;
                     const glong chars = g_utf8_strlen(text, bytes);
                     if (chars <= room) return;
                     // Stops the default handler from inserting the full text as well.
                     g_signal_stop_emission_by_name(buffer, "insert-text");
                     if (room == 0) return;
                     // Turns the character count into a byte position: 10 Cyrillic letters end 20
                     // bytes in.
                     const gchar* cut = g_utf8_offset_to_pointer(text, room);
                     if (end && cut > end) cut = end;
                     // The shortened text goes through the signal again (it fits now); the default
                     // handler moves `location` past it, as the caller expects.
                     gtk_text_buffer_insert(buffer, location, text, static_cast<gint>(cut - text));
                   }),
                   nullptr);
}

void SupportChat::rebuildRows() {
  // Rebuilt only when what the list shows changed, so a reload keeps a selection in place.
  std::string key = model_->more() ? "more|" : "|";
  for (const auto& [id, message] : model_->messages()) {
    key += std::to_string(id) + ":" + json::dump(message) + ";";
  }
  if (key == rowsKey_) return;
  rowsKey_ = std::move(key);
  // "Older messages" (the first row) leaves the list while it is rebuilt; the focus it held
  // comes back to it, or to the field when it is gone.
  const int focusedRow = clearRows();
  if (model_->more()) rows_.pack_start(older_, Gtk::PACK_SHRINK);
  std::map<int64_t, Gtk::Widget*> keys;
  for (const auto& [id, message] : model_->messages()) {
    // A missing or non-boolean "operator" counts as the user's own message.
    const bool fromSupport = json::readBool(message, "operator") == true;
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    row->get_style_context()->add_class("vesk-chat-row");
    auto* caption = Gtk::make_managed<Gtk::Label>(fromSupport ? tr("Поддержка", "Support", "客服")
                                                              : tr("Вы", "You", "你"));
    caption->set_xalign(fromSupport ? 0 : 1);
    caption->get_style_context()->add_class("vesk-muted");
    caption->get_style_context()->add_class("vesk-small");
    // Service text: always plain text, never markup.
    auto* content = Gtk::make_managed<Gtk::Label>();
    content->set_use_markup(false);
    content->set_text(json::readString(message, "content").value_or(""));
    content->set_selectable(true);
    // Has to follow set_selectable(), which makes a label focusable; otherwise each bubble would
    // be a Tab stop.
    content->set_can_focus(false);
    content->set_line_wrap(true);
    content->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    content->set_xalign(fromSupport ? 0 : 1);
    content->set_halign(fromSupport ? Gtk::ALIGN_START : Gtk::ALIGN_END);
    content->get_style_context()->add_class(fromSupport ? "vesk-chat-bubble-other"
                                                        : "vesk-chat-bubble-user");
    row->pack_start(*caption, Gtk::PACK_SHRINK);
    row->pack_start(*content, Gtk::PACK_SHRINK);
    // Rows are created after the constructor's show_all_children(), so each has to be shown here.
    row->show_all();
    rows_.pack_start(*row, Gtk::PACK_SHRINK);
    keys[id] = row;
  }
  older_.set_visible(model_->more());
  rowKeys_ = std::move(keys);
  refocusRow(focusedRow);
}

void SupportChat::render() {
  // For another account the whole frame is hidden and the rows are left untouched; a later
  // render() with the matching account shows it again.
  const bool mine = model_->accountMatches();
  frame_.set_visible(mine);
  if (!mine) return;

  auto adj = scroll_.get_vadjustment();
  // Measured before the rows change. With upper 1000, page 400 and value 500 the distance is 100;
  // if older messages raise upper to 1600, the adjustment handler sets 1100 and the same rows stay
  // in view.
  if (!jumpToEnd_) fromEnd_ = adj->get_upper() - adj->get_page_size() - adj->get_value();
  rebuildRows();
  jumpToEnd_ = false;

  if (auto error = model_->error()) {
    error_.set_text(
        *error == SupportChatError::load
            ? tr("Не удалось загрузить сообщения", "Could not load messages", "无法加载消息")
            : tr("Не удалось отправить. Попробуйте ещё раз.", "Could not send. Try again.",
                 "发送失败，请重试。"));
    errorBox_.show();
  } else {
    errorBox_.hide();
  }
  // Locked while sending, so that clearing the field on success cannot drop text typed in the
  // meantime. Read-only rather than insensitive, so the field can keep the focus.
  composer_.field().set_editable(!model_->sending());
  // Send keeps no focus while it is insensitive: the field has it (see ChatComposer).
  composer_.sendButton().set_sensitive(!model_->sending());
}

}  // namespace vesk
