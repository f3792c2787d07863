// What the app puts into the page frame: the update notice on every page and the support
// chat bubble on the pages that name a chat screen.
#pragma once

namespace vesk {

// Installs the app's factories into AutoScaffold; pages built afterwards carry them.
void installScaffoldSlots();

}  // namespace vesk
