/*
 * Both ways of opening a link end in launchWith, which moves the callback to the heap and starts
 * GIO's asynchronous launch of the default handler. The member launch adds a launch context from
 * the view's display and a guard tied to the service's lifetime; the static launchDefault has
 * neither.
 */
#include "core/platform/services/url_launcher.h"

#include "core/platform/services/platform_services.h"

#include <gtkmm.h>

namespace vesk::services {

void UrlLauncher::registerWith(Gtk::Widget& view) {
  PlatformServices::of(view).add(std::make_unique<UrlLauncher>(view));
}

UrlLauncher::UrlLauncher(Gtk::Widget& view) : view_(view), alive_(std::make_shared<bool>(true)) {}

UrlLauncher::~UrlLauncher() = default;

void UrlLauncher::launch(const std::string& uri, std::function<void(bool)> done) {
  // Startup notification and the right screen for the launched program.
  GAppLaunchContext* context = nullptr;
  if (auto display = view_.get_display()) {
    context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display->gobj()));
  }
  // The flag's value is never read. What counts is that alive_ dies with the service, which
  // expires this pointer.
  std::weak_ptr<bool> alive = alive_;
  launchWith(uri, context, [alive, done = std::move(done)](bool ok) {
    if (!alive.expired() && done) done(ok);
  });
  if (context != nullptr) g_object_unref(context);
}

void UrlLauncher::launchDefault(const std::string& uri, std::function<void(bool)> done) {
  // `done` must hold a function here: launchWith calls it without testing for empty.
  launchWith(uri, nullptr, std::move(done));
}

void UrlLauncher::launchWith(const std::string& uri, void* context,
                             std::function<void(bool)> done) {
  // Owned by exactly one of the two callbacks below, which deletes it after the call.
  auto* pending = new std::function<void(bool)>(std::move(done));
  if (!g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    // Deferred to an idle callback so that the caller sees launchWith return before the answer.
    Glib::signal_idle().connect_once([pending] {
      (*pending)(false);
      delete pending;
    });
    return;
  }
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), static_cast<GAppLaunchContext*>(context), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<std::function<void(bool)>*>(data);
        GError* error = nullptr;
        const bool ok = g_app_info_launch_default_for_uri_finish(result, &error);
        if (error != nullptr) g_error_free(error);
        (*pending)(ok);
        delete pending;
      },
      pending);
}

}  // namespace vesk::services
