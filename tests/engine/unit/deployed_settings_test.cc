// The times and limits the released engine runs with, written out: the tests of the API client and
// the core run them short, so only this shows a changed default.
#include <gtest/gtest.h>

#include "engine/deployed_api.h"

namespace vesk::engine {
namespace {

TEST(DeployedSettings, TimesAndLimitsOfTheReleasedEngine) {
  const DoviApiClient client = newDoviAPIClient();
  const ApiSettings& api = client.settings();
  EXPECT_EQ(api.exchangeLimitMs, 15'000);
  EXPECT_EQ(api.raceLimitMs, 8'000);
  EXPECT_EQ(api.raceStepMs, 200);
  EXPECT_EQ(api.versionBodyLimit, 16'384u);

  const CoreTimings core = deployedCoreTimings();
  EXPECT_EQ(core.adapterWaitMs, 18'000);
  EXPECT_EQ(core.tickMs, 130);
  EXPECT_EQ(core.killDelayMs, 5'000);
}

}  // namespace
}  // namespace vesk::engine
