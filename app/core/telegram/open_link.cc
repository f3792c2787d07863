/*
 * Bridges the callback of UrlLauncher to an awaitable answer, and reports a failed opening of the
 * bot link to the calling view if that is still shown.
 */
#include "core/telegram/open_link.h"

#include <gio/gio.h>
#include <gtkmm.h>

#include <memory>

#include "core/async/completer.h"
#include "core/i18n/tr.h"
#include "core/platform/services/url_launcher.h"
#include "core/telegram/telegram_links.h"

namespace vesk {

Task<bool> openLinkOutside(std::string link) {
  Completer<bool> done;
  // The callback holds its own copy of the completer, through which it resumes the await below.
  services::UrlLauncher::launchDefault(link, [done](bool ok) mutable { done.complete(ok); });
  co_return co_await done;
}

std::function<bool()> whileShown(Gtk::Widget& view) {
  struct Alive {
    bool alive = true;
    Gtk::Widget* view;
  };
  // Shared by the returned function and the widget's destroy callback, so whichever goes last
  // frees it.
  auto state = std::make_shared<Alive>();
  state->view = &view;
  // The widget's own reference keeps the flag valid until the widget is gone.
  view.add_destroy_notify_callback(new std::shared_ptr<Alive>(state), [](void* data) -> void* {
    auto* held = static_cast<std::shared_ptr<Alive>*>(data);
    (*held)->alive = false;
    delete held;
    return nullptr;
  });
  // The order matters: once alive is false, the view pointer dangles and must not be followed.
  return [state] { return state->alive && state->view->get_mapped(); };
}

Task<void> openVeskBot(BotCaller caller, std::optional<std::string> start, LinkOpener opener) {
  // Named before the await: GCC 12 mishandles temporaries built inside a co_await expression.
  std::string link = botLink(start);
  Task<bool> opening = opener(std::move(link));
  bool opened = co_await std::move(opening);
  // A caller without a `shown` function counts as not shown and gets no message.
  if (!opened && caller.shown && caller.shown() && caller.snack) {
    caller.snack(tr("Не удалось открыть Telegram. Попробуйте ещё раз.",
                    "Couldn't open Telegram. Please try again.", "无法打开 Telegram，请重试。"));
  }
}

}  // namespace vesk
