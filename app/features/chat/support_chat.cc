#include "features/chat/support_chat.h"

#include <glib.h>
#include <gtkmm.h>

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
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  get_style_context()->add_class("vesk-page");
  get_style_context()->add_class("vesk-support-chat");
  ensureChatStyle(*this);
  ChatAccountPort* account = ports.account;

  ports.onTop = [this] { return route_ && route_->current(); };
  ports.listArea = [this] { return areaOf(scroll_); };
  ports.rowArea = [this](int64_t id) -> std::optional<ChatRect> {
    Gtk::Widget* row = rowOf(id);
    if (!row) return std::nullopt;
    return areaOf(*row);
  };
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
    auto* once = new Once{std::move(check)};
    once->id = g_signal_connect_data(
        clock->gobj(), "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer data) {
          auto* o = static_cast<Once*>(data);
          auto run = o->check;
          g_signal_handler_disconnect(c, o->id);
          run();
        }),
        once, [](gpointer data, GClosure*) { delete static_cast<Once*>(data); }, GConnectFlags(0));
    queue_draw();
  };
  model_ = SupportChatModel::create(accountId, std::move(ports));

  // Title bar.
  back_.set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back_.set_relief(Gtk::RELIEF_NONE);
  Relabel::tooltip(back_, [] { return tr("Назад", "Back", "返回"); });
  styleFramed(back_);
  back_.signal_clicked().connect([this] {
    if (auto* nav = PageNavigator::of(*this); nav && route_) nav->remove(route_);
  });
  Relabel::label(title_, [] { return tr("Поддержка", "Support", "客服"); });
  title_.get_style_context()->add_class("vesk-heading");
  title_.set_xalign(0);
  header_.set_margin_start(8);
  header_.set_margin_end(12);
  header_.set_margin_top(8);
  header_.set_margin_bottom(8);
  header_.pack_start(back_, Gtk::PACK_SHRINK);
  header_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  frame_.pack_start(header_, Gtk::PACK_SHRINK);

  // Message list, newest at the bottom.
  older_.set_relief(Gtk::RELIEF_NONE);
  Relabel::button(older_,
                  [] { return tr("Более ранние сообщения", "Older messages", "更早的消息"); });
  styleFramed(older_);
  older_.set_halign(Gtk::ALIGN_CENTER);
  older_.set_no_show_all(true);
  if (auto* child = older_.get_child()) child->show();
  older_.signal_clicked().connect(
      [this] { spawn(model_->load(true), "loading older support messages"); });
  rows_.set_margin_start(16);
  rows_.set_margin_end(16);
  rows_.set_margin_top(8);
  rows_.set_margin_bottom(8);
  rows_.set_valign(Gtk::ALIGN_END);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(rows_);
  scroll_.set_vexpand(true);
  frame_.pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  scroll_.get_vadjustment()->signal_value_changed().connect(
      [this] { spawn(model_->markVisible(), "marking support messages seen"); });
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
  errorBox_.set_no_show_all(true);
  error_.show();
  email_.show();
  frame_.pack_start(errorBox_, Gtk::PACK_SHRINK);

  // Composer: 1 to 4 lines, at most 3000 characters; only the button sends.
  composer_.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  composer_.set_accepts_tab(false);
  composer_.set_top_margin(8);
  composer_.set_bottom_margin(8);
  composer_.set_left_margin(10);
  composer_.set_right_margin(10);
  composer_.get_style_context()->add_class("vesk-chat-composer");
  composer_.get_buffer()->signal_changed().connect([this] {
    limitComposer();
    composer_.queue_draw();
  });
  // The hint, drawn while the field is empty.
  composer_.signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>& cr) {
        if (composer_.get_buffer()->size() > 0) return false;
        auto layout = composer_.create_pango_layout(
            tr("Написать в поддержку", "Message support", "给客服留言"));
        cr->set_source_rgba(1, 1, 1, 0.45);
        cr->move_to(10, 8);
        layout->show_in_cairo_context(cr);
        return false;
      },
      true);
  composerScroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  composerScroll_.set_propagate_natural_height(true);
  composerScroll_.set_min_content_height(36);
  composerScroll_.set_max_content_height(4 * 20 + 16);
  composerScroll_.add(composer_);
  composerScroll_.get_style_context()->add_class("vesk-surface");
  send_.set_image_from_icon_name("mail-send-symbolic", Gtk::ICON_SIZE_BUTTON);
  Relabel::tooltip(send_, [] { return tr("Отправить", "Send", "发送"); });
  styleFramed(send_);
  send_.set_valign(Gtk::ALIGN_END);
  send_.signal_clicked().connect([this] {
    auto model = model_;
    Gtk::TextView* composer = &composer_;
    auto sending = [](std::shared_ptr<SupportChatModel> model, std::string text,
                      sigc::slot<void()> clear) -> Task<void> {
      Task<bool> sending = model->send(std::move(text));
      if (co_await std::move(sending)) clear();
    };
    sigc::slot<void()> clear = sigc::track_obj(
        [this, composer] {
          composer->get_buffer()->set_text("");
          jumpToEnd_ = true;
          render();
        },
        *this);
    spawn(sending(model, composer_.get_buffer()->get_text(), clear), "sending a support message");
  });
  composerRow_.set_margin_start(12);
  composerRow_.set_margin_end(12);
  composerRow_.set_margin_bottom(12);
  composerRow_.pack_start(composerScroll_, Gtk::PACK_EXPAND_WIDGET);
  composerRow_.pack_start(send_, Gtk::PACK_SHRINK);
  frame_.pack_start(composerRow_, Gtk::PACK_SHRINK);

  pack_start(frame_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();

  changed_ = model_->signalChanged().connect([this] { render(); });
  account_ = account->onChanged([this] { render(); });
  jumpToEnd_ = true;
  model_->start();
  // Captions and errors are read again in a new language.
  Relabel::follow(*this, [this] {
    rowsKey_.clear();
    render();
  });
}

SupportChat::~SupportChat() {
  changed_.disconnect();
  account_.disconnect();
  model_->dispose();
}

Task<void> SupportChat::open(Gtk::Widget& context, int64_t accountId) {
  return open(context, accountId,
              [](int64_t id) { return Gtk::make_managed<SupportChat>(id, appPorts()); });
}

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
  std::shared_ptr<PageRoute> route = navigator->push(*page);
  page->attachRoute(route);
  routes[key] = route;
  std::weak_ptr<PageRoute> weak = route;
  Task<void> closing = route->popped();
  route.reset();
  co_await std::move(closing);
  auto& after = openRoutes();
  if (auto it = after.find(key); it != after.end()) {
    auto held = it->second.lock();
    if (!held || held == weak.lock()) after.erase(it);
  }
}

Gtk::Widget* SupportChat::rowOf(int64_t id) const {
  auto it = rowKeys_.find(id);
  return it == rowKeys_.end() ? nullptr : it->second;
}

bool SupportChat::framed() const { return frame_.get_visible(); }

std::optional<ChatRect> SupportChat::areaOf(Gtk::Widget& widget) const {
  Gtk::Widget* top = widget.get_toplevel();
  if (!top || !widget.get_mapped() || !widget.get_realized()) return std::nullopt;
  int x = 0;
  int y = 0;
  if (!widget.translate_coordinates(*top, 0, 0, x, y)) return std::nullopt;
  Gtk::Allocation a = widget.get_allocation();
  if (a.get_width() <= 1 && a.get_height() <= 1) return std::nullopt;
  return ChatRect{double(x), double(y), double(a.get_width()), double(a.get_height())};
}

void SupportChat::limitComposer() {
  auto buffer = composer_.get_buffer();
  // Counted and cut in characters (code points), never inside one.
  if (buffer->get_char_count() <= kMaxComposerChars) return;
  buffer->erase(buffer->get_iter_at_offset(kMaxComposerChars), buffer->end());
}

void SupportChat::rebuildRows() {
  // Rebuilt only when what the list shows changed, so a reload keeps a selection in place.
  std::string key = model_->more() ? "more|" : "|";
  for (const auto& [id, message] : model_->messages()) {
    key += std::to_string(id) + ":" + json::dump(message) + ";";
  }
  if (key == rowsKey_) return;
  rowsKey_ = std::move(key);
  for (Gtk::Widget* child : rows_.get_children()) rows_.remove(*child);
  if (model_->more()) rows_.pack_start(older_, Gtk::PACK_SHRINK);
  std::map<int64_t, Gtk::Widget*> keys;
  for (const auto& [id, message] : model_->messages()) {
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
    content->set_can_focus(false);
    content->set_line_wrap(true);
    content->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    content->set_xalign(fromSupport ? 0 : 1);
    content->set_halign(fromSupport ? Gtk::ALIGN_START : Gtk::ALIGN_END);
    content->get_style_context()->add_class(fromSupport ? "vesk-chat-bubble-other"
                                                        : "vesk-chat-bubble-user");
    row->pack_start(*caption, Gtk::PACK_SHRINK);
    row->pack_start(*content, Gtk::PACK_SHRINK);
    row->show_all();
    rows_.pack_start(*row, Gtk::PACK_SHRINK);
    keys[id] = row;
  }
  older_.set_visible(model_->more());
  rowKeys_ = std::move(keys);
}

void SupportChat::render() {
  const bool mine = model_->accountMatches();
  frame_.set_visible(mine);
  if (!mine) return;

  auto adj = scroll_.get_vadjustment();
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
  composer_.set_editable(!model_->sending());
  send_.set_sensitive(!model_->sending());
}

}  // namespace vesk
