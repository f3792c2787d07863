// Opening links outside the app: the desktop's default handler through GIO, never a shell.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/async/task.h"

namespace Gtk {
class Widget;
}

namespace vesk {

// Asks GIO for the default handler of the link's scheme (a browser, the Telegram app) and
// answers true when it was launched; no handler or a failed launch answers false.
Task<bool> openLinkOutside(std::string link);

// The URL opener port (openLinkOutside in the app, a fake in tests).
using LinkOpener = std::function<Task<bool>(std::string link)>;

// Where `openVeskBot` reports: whether the calling view is still shown, and its snack bar.
struct BotCaller {
  std::function<bool()> shown;
  std::function<void(const std::string& text)> snack;
};

// True while the widget lives and is mapped; safe to call after the widget is gone.
std::function<bool()> whileShown(Gtk::Widget& view);

// Opens the service's bot (with the start parameter when given). When the link did not
// open and the caller is still shown, one snack bar: "Couldn't open Telegram. Please try
// again." Errors of the opener go on to the awaiter.
Task<void> openVeskBot(BotCaller caller, std::optional<std::string> start = std::nullopt,
                       LinkOpener opener = openLinkOutside);

}  // namespace vesk
