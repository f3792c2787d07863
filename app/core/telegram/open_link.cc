#include "core/telegram/open_link.h"

#include <gio/gio.h>
#include <gtkmm.h>

#include <memory>

#include "core/async/completer.h"
#include "core/i18n/tr.h"
#include "core/telegram/telegram_links.h"

namespace vesk {
namespace {

void launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Completer<bool>> done(static_cast<Completer<bool>*>(data));
  GError* error = nullptr;
  bool ok = g_app_info_launch_default_for_uri_finish(result, &error);
  if (error) g_error_free(error);
  done->complete(ok);
}

}  // namespace

Task<bool> openLinkOutside(std::string link) {
  Completer<bool> done;
  g_app_info_launch_default_for_uri_async(link.c_str(), nullptr, nullptr, launched,
                                          new Completer<bool>(done));
  co_return co_await done;
}

std::function<bool()> whileShown(Gtk::Widget& view) {
  struct Alive {
    bool alive = true;
    Gtk::Widget* view;
  };
  auto state = std::make_shared<Alive>();
  state->view = &view;
  // The widget's own reference keeps the flag valid until the widget is gone.
  view.add_destroy_notify_callback(new std::shared_ptr<Alive>(state), [](void* data) -> void* {
    auto* held = static_cast<std::shared_ptr<Alive>*>(data);
    (*held)->alive = false;
    delete held;
    return nullptr;
  });
  return [state] { return state->alive && state->view->get_mapped(); };
}

Task<void> openVeskBot(BotCaller caller, std::optional<std::string> start, LinkOpener opener) {
  // Named before the await: GCC 12 mishandles temporaries built inside a co_await expression.
  std::string link = botLink(start);
  Task<bool> opening = opener(std::move(link));
  bool opened = co_await std::move(opening);
  if (!opened && caller.shown && caller.shown() && caller.snack) {
    caller.snack(tr("Не удалось открыть Telegram. Попробуйте ещё раз.",
                    "Couldn't open Telegram. Please try again.", "无法打开 Telegram，请重试。"));
  }
}

}  // namespace vesk
