/*
 * Passes one view to the registerWith of each platform service in turn. No result is checked and
 * nothing is stored here; a further service needs both its include and its call in this function.
 */
#include "generated_plugin_registrant.h"

#include "core/platform/services/credential_store.h"
#include "core/platform/services/file_chooser.h"
#include "core/platform/services/screen_info.h"
#include "core/platform/services/system_tray.h"
#include "core/platform/services/url_launcher.h"
#include "core/platform/services/window_manager.h"

void registerPlatformServices(Gtk::Widget& view) {
  vesk::services::FileChooser::registerWith(view);
  vesk::services::CredentialStore::registerWith(view);
  vesk::services::ScreenInfo::registerWith(view);
  vesk::services::SystemTray::registerWith(view);
  vesk::services::UrlLauncher::registerWith(view);
  vesk::services::WindowManager::registerWith(view);
}
