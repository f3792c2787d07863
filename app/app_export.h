// What the launcher calls across the app library's edge. The library exports nothing else:
// its code is built with hidden symbols.
#pragma once

#define VESK_APP_EXPORT [[gnu::visibility("default")]]
