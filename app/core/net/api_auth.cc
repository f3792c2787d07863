/*
 * Keeps one process-wide pointer to the sign-in port, not owned here.
 */
#include "core/net/api_auth.h"

namespace vesk {

namespace {
ApiAuthPort* gPort = nullptr;
}

ApiAuthPort* apiAuthPort() { return gPort; }
void setApiAuthPort(ApiAuthPort* port) { gPort = port; }

}  // namespace vesk
