#include <gtest/gtest.h>

#include "vesk/deployment.h"

// Host names reach both halves lower case, so comparisons never fold case at run time.
TEST(DeploymentSettings, HostNamesAreLowerCase) {
  using namespace vesk::deployment;
  for (auto h : {kApiHost, kFrontAHost, kFrontAOrigin, kFrontBHost, kFrontBOrigin, kDownloadHost}) {
    for (char c : h) EXPECT_FALSE(c >= 'A' && c <= 'Z') << h;
    EXPECT_FALSE(h.empty());
  }
}
