// The service tunnel for tests that script the API client's transport: with no engine it stays
// off, so every request goes the direct way the test scripts.
#pragma once

#include "core/net/service_tunnel.h"

namespace vesk::test {

inline ServiceTunnel::Deps tunnelWithoutEngine(Prefs* prefs, Scheduler* scheduler) {
  ServiceTunnel::Deps deps;
  deps.prefs = prefs;
  deps.scheduler = scheduler;
  return deps;
}

}  // namespace vesk::test
