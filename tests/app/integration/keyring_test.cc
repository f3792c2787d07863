// The libsecret store against a real Secret Service: a gnome-keyring daemon on a private
// session bus of this test alone, so parallel tests never share a keyring or a bus.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "app/keyring_daemon.h"
#include "core/async/block_on.h"
#include "core/platform/secure_store.h"

namespace vesk {
namespace {

using Keyring = testing::KeyringDaemon;

// One test, as GIO and libsecret keep their session-bus connection for the whole process.
TEST_F(Keyring, RoundTripThenCleanFailureWhenTheServiceIsGone) {
  LibsecretStore store;
  const std::string pair = R"({"a":"access-Ω","r":"refresh"})";
  EXPECT_EQ(blockOn(store.read("vesk_test_pair")), std::nullopt);

  blockOn(store.write("vesk_test_pair", "first"));
  blockOn(store.write("vesk_test_pair", pair));
  blockOn(store.write("vesk_test_other", "other"));
  EXPECT_EQ(blockOn(store.read("vesk_test_pair")), pair);
  EXPECT_EQ(blockOn(store.read("vesk_test_other")), "other");

  blockOn(store.remove("vesk_test_pair"));
  blockOn(store.remove("vesk_test_pair"));  // already gone: not a failure
  EXPECT_EQ(blockOn(store.read("vesk_test_pair")), std::nullopt);
  EXPECT_EQ(blockOn(store.read("vesk_test_other")), "other");

  // The daemon goes away; the bus stays and starts nothing in its place.
  keyring_->stopKeyring();

  const std::string secret = "do-not-show-this-secret";
  try {
    blockOn(store.write("vesk_test_pair", secret));
    ADD_FAILURE() << "write without a keyring succeeded";
  } catch (const SecureStoreError& e) {
    EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("vesk_test_pair"), std::string::npos) << e.what();
  }
  EXPECT_THROW(blockOn(store.read("vesk_test_other")), SecureStoreError);
  EXPECT_THROW(blockOn(store.remove("vesk_test_other")), SecureStoreError);
}

}  // namespace
}  // namespace vesk
