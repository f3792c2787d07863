// The engine's API client and core timings as this build is deployed. Only the program's main
// includes this, so a test build of the program can compile it against its own settings; the
// released program has no way to change them at run time.
#pragma once

#include <string>

#include "engine/api_origins.h"
#include "engine/core_process.h"
#include "vesk/deployment.h"

namespace vesk::engine {

inline DoviApiClient newDoviAPIClient() {
  namespace d = vesk::deployment;
  ApiSettings settings;
  settings.primaryHost = std::string(d::kApiHost);
  settings.hosts = {std::string(d::kApiHost), std::string(d::kFrontAHost),
                    std::string(d::kFrontBHost)};
  settings.tls.frontOrigins = {{std::string(d::kFrontAHost), std::string(d::kFrontAOrigin)},
                               {std::string(d::kFrontBHost), std::string(d::kFrontBOrigin)}};
#ifdef VESK_ENGINE_TEST_BUILD
  // The test build trusts the test CA and finds every API host on a fixed loopback port of the
  // network namespace it runs in.
  settings.tls.caFile = VESK_ENGINE_TEST_CA_FILE;
  for (const std::string& host : settings.hosts) {
    settings.tls.connectTo.push_back(host +
                                     ":443:127.0.0.1:" + std::to_string(VESK_ENGINE_TEST_PORT));
  }
#endif
  return DoviApiClient(std::move(settings));
}

inline CoreTimings deployedCoreTimings() {
  CoreTimings timings;
#ifdef VESK_ENGINE_TEST_BUILD
  timings.adapterWaitMs = VESK_ENGINE_TEST_ADAPTER_WAIT_MS;
#endif
  return timings;
}

}  // namespace vesk::engine
