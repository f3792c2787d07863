// Opening links outside the app: the desktop's default handler through GIO, never a shell.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace Gtk {
class Widget;
}

namespace vesk {

// The URL opener port: opens a link and answers once, on the main loop, whether it opened.
using LinkOpener = std::function<void(const std::string& link, std::function<void(bool)> done)>;

// Asks GIO for the default handler of the link's scheme (a browser, the Telegram app) and
// answers true when it was launched; no handler or a failed launch answers false.
void openLinkOutside(const std::string& link, std::function<void(bool)> done);

// Where `openVeskBot` reports: whether the calling view is still shown, and its snack bar.
struct BotCaller {
  std::function<bool()> shown;
  std::function<void(const std::string& text)> snack;
};

// True while the widget lives and is mapped; safe to call after the widget is gone.
std::function<bool()> whileShown(Gtk::Widget& view);

// Opens the service's bot (with the start parameter when given). When the link did not
// open and the caller is still shown, one snack bar: "Couldn't open Telegram. Please try
// again." `done` runs after that, either way.
void openVeskBot(const BotCaller& caller, std::optional<std::string> start = std::nullopt,
                 LinkOpener opener = openLinkOutside, std::function<void()> done = {});

}  // namespace vesk
