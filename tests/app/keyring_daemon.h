// A test fixture around a private keyring: each test gets a gnome-keyring daemon on a session
// bus of its own. GIO and libsecret keep their session-bus connection for the whole process,
// so each test program that uses it runs one keyring test per process (ctest runs every test
// in a process of its own).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/private_keyring.h"

namespace vesk::testing {

class KeyringDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring_ = std::make_unique<PrivateKeyring>();
    if (!keyring_->startBus()) GTEST_SKIP() << "no private D-Bus daemon could be started";
    if (!keyring_->startKeyring())
      GTEST_SKIP() << "gnome-keyring-daemon did not come up on the bus";
  }
  void TearDown() override { keyring_.reset(); }

  std::unique_ptr<PrivateKeyring> keyring_;
};

}  // namespace vesk::testing
