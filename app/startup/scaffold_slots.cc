#include "startup/scaffold_slots.h"

#include <gtkmm.h>

#include "features/chat/chat_bubble.h"
#include "features/common/auto_scaffold.h"
#include "features/update/update_notice.h"

namespace vesk {

void installScaffoldSlots() {
  // One set, both factories: the notice is what first reads the update check and the
  // download notifier, so a page without it leaves the app never checking for updates.
  ScaffoldSlots slots;
  slots.update_notice = [] { return Gtk::make_managed<update::UpdateNotice>(); };
  slots.chat_bubble = ChatBubble::make;
  AutoScaffold::setSlots(std::move(slots));
}

}  // namespace vesk
