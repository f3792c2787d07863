/*
 * Adds a CredentialStore to the view's registry, where the first of that name stays.
 */
#include "core/platform/services/credential_store.h"

#include "core/platform/services/platform_services.h"

namespace vesk::services {

void CredentialStore::registerWith(Gtk::Widget& view) {
  PlatformServices::of(view).add(std::make_unique<CredentialStore>());
}

}  // namespace vesk::services
