/*
 * Checks the value types around the Auto connection without any network: the status and haptic
 * names, the key that decides whether two profiles share a runtime, the merging of a refreshed
 * profile with the running one, the texts of access errors, and a channel that nobody receives.
 * Profiles are built straight from their Fields, either around a chosen meta object or from raw
 * text, so malformed input can be tried as well. The language is shared by the whole process, so
 * the test that switches it ends by restoring English.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "app/settled.h"
#include "core/i18n/app_lang.h"
#include "features/android_auto/connection/auto_access_error.h"
#include "features/android_auto/connection/auto_profile.h"
#include "features/android_auto/connection/auto_status.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/android_auto/connection/vpn_errors.h"

namespace vesk {

// auto_profile_api_test.cc defines the same struct in the same namespace. If both end up in one
// program, the two definitions have to stay identical.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using nlohmann::json;

// The accepted form of a runtime: 24 lower-case hex digits. The cases below break it by case,
// length and type.
const std::string kRuntime = "0123456789abcdef01234567";

AutoProfile withMeta(const json& meta, std::optional<std::string> source = std::nullopt) {
  AutoProfile::Fields f;
  // dump() writes object members sorted by name, so equal metas give equal text whatever order
  // they were built in.
  f.profile = json{{"outbounds", json::array({json::object()})}, {"meta", meta}}.dump();
  f.source = std::move(source);
  return AutoProfile(std::move(f));
}

AutoProfile bare(std::string text) {
  AutoProfile::Fields f;
  f.profile = std::move(text);
  return AutoProfile(std::move(f));
}

TEST(AutoStatus, MemberNamesInDeclarationOrder) {
  EXPECT_EQ(autoStatusName(AutoStatus::connected), "connected");
  EXPECT_EQ(autoStatusName(AutoStatus::connecting), "connecting");
  EXPECT_EQ(autoStatusName(AutoStatus::disconnected), "disconnected");
  EXPECT_EQ(autoStatusName(AutoStatus::disconnecting), "disconnecting");
  // The numeric order is checked beside the names, because reordering the enum would leave the
  // name checks green.
  EXPECT_LT(static_cast<int>(AutoStatus::connected), static_cast<int>(AutoStatus::connecting));
  EXPECT_LT(static_cast<int>(AutoStatus::disconnected),
            static_cast<int>(AutoStatus::disconnecting));
  EXPECT_EQ(autoStatusByName("connecting"), AutoStatus::connecting);
  // The lookup is case-sensitive, and an unknown name gives nothing instead of a default.
  EXPECT_EQ(autoStatusByName("Connected"), std::nullopt);
  EXPECT_EQ(connectionHapticName(ConnectionHaptic::shortTap), "shortTap");
}

TEST(AutoProfileRuntimeKey, WhatMakesTwoProfilesOneRuntime) {
  const json base = {{"veskRuntime", kRuntime}, {"veskRouteRevision", "aaaaaaaaaaaaaaaaaaaaaaaa"}};
  // Works on a copy of base, so each case changes only the members it lists.
  auto with = [&](std::initializer_list<std::pair<const char*, json>> changes) {
    json m = base;
    for (const auto& [k, v] : changes) m[k] = v;
    return m;
  };
  struct Case {
    const char* name;
    json a;
    json b;
    bool same;
  };
  // The route revision counts only while veskLoadQuality is true. Hints count by presence as well:
  // a profile without probe hints differs from one with an empty list. An invalid runtime gives no
  // key, and two profiles without a key are never the same runtime, even when their texts are
  // equal.
  const Case cases[] = {
      {"equal metas", base, base, true},
      {"revision differs, load quality off", base,
       with({{"veskRouteRevision", "bbbbbbbbbbbbbbbbbbbbbbbb"}}), true},
      {"revision differs, load quality on", with({{"veskLoadQuality", true}}),
       with({{"veskLoadQuality", true}, {"veskRouteRevision", "bbbbbbbbbbbbbbbbbbbbbbbb"}}), false},
      {"same revision, load quality on", with({{"veskLoadQuality", true}}),
       with({{"veskLoadQuality", true}}), true},
      {"load hints differ", base, with({{"veskLoadHints", json::array({{{"bps", 1}}})}}), false},
      {"probe hints differ", base, with({{"veskLoadProbeHints", json::array()}}), false},
      {"runtime differs", base, with({{"veskRuntime", "76543210fedcba9876543210"}}), false},
      {"upper-case runtime has no key", with({{"veskRuntime", "0123456789ABCDEF01234567"}}),
       with({{"veskRuntime", "0123456789ABCDEF01234567"}}), false},
      {"23 characters has no key", with({{"veskRuntime", "0123456789abcdef0123456"}}),
       with({{"veskRuntime", "0123456789abcdef0123456"}}), false},
      {"runtime not a text", with({{"veskRuntime", 5}}), with({{"veskRuntime", 5}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withMeta(c.a).sameRuntime(withMeta(c.b)), c.same) << c.name;
  }
}

TEST(AutoProfileRuntimeKey, NoKeyWithoutAValidRuntime) {
  EXPECT_EQ(bare("not json").runtimeKey(), std::nullopt);
  EXPECT_EQ(bare(R"({"meta":[]})").runtimeKey(), std::nullopt);
  EXPECT_EQ(withMeta(json::object()).runtimeKey(), std::nullopt);
  auto key = withMeta({{"veskRuntime", kRuntime}}).runtimeKey();
  ASSERT_TRUE(key);
  // The key is the runtime, then "load:" with the revision, then the two hint lists, separated by
  // zero bytes, with "null" for a missing list. The length is explicit because the literal starts
  // with a zero byte and would otherwise read as empty: 1+5+1+4+1+4 is 16.
  EXPECT_EQ(*key, kRuntime + std::string("\0load:\0null\0null", 16));
  auto loaded =
      withMeta({{"veskRuntime", kRuntime}, {"veskLoadQuality", true}, {"veskRouteRevision", "r"}})
          .runtimeKey();
  // One byte longer for the revision "r", which enters the key as it stands since load quality is
  // on.
  EXPECT_EQ(*loaded, kRuntime + std::string("\0load:r\0null\0null", 17));
}

TEST(AutoProfileForRefresh, SameSourceKeepsWhatTheEngineSees) {
  // The running profile has hints written into its text, so it differs from the fresh one although
  // both came from the same source.
  AutoProfile::Fields running;
  running.profile = R"({"meta":{"veskLoadHints":[]}})";
  running.source = R"({"meta":{}})";
  running.expiresAt = 100;
  running.loadHints = {json{{"bps", 5}}};
  const AutoProfile run(running);

  AutoProfile::Fields fresh;
  fresh.profile = R"({"meta":{}})";
  fresh.source = R"({"meta":{}})";
  fresh.expiresAt = 8640000000000;
  fresh.refreshIntervalSeconds = 3600;
  fresh.preferredRoute = "0123456789abcdef01234567";
  fresh.routeDirectory.revision = "bbbbbbbbbbbbbbbbbbbbbbbb";
  const AutoProfile same(fresh);

  // With nothing running there is nothing to keep, so the fresh profile comes back unchanged.
  EXPECT_EQ(same.forRefresh(nullptr).profile(), fresh.profile);
  // Equal sources: the text and the load hints stay those of the running profile, while expiry,
  // interval, preferred route and directory come from the fresh one.
  AutoProfile merged = same.forRefresh(&run);
  EXPECT_EQ(merged.profile(), running.profile);
  EXPECT_EQ(merged.loadHints(), running.loadHints);
  EXPECT_EQ(merged.expiresAt(), 8640000000000);
  EXPECT_EQ(merged.refreshIntervalSeconds(), 3600);
  EXPECT_EQ(merged.preferredRoute(), fresh.preferredRoute);
  EXPECT_EQ(merged.routeDirectory().revision, "bbbbbbbbbbbbbbbbbbbbbbbb");

  // A changed source means new content, so the fresh text wins and the running hints are not
  // carried over.
  fresh.source = R"({"meta":{"x":1}})";
  AutoProfile changed = AutoProfile(fresh).forRefresh(&run);
  EXPECT_EQ(changed.profile(), fresh.profile);
  EXPECT_TRUE(changed.loadHints().empty());

  // Without a source the profile text stands for it.
  AutoProfile::Fields bare;
  // Equals the source of the running profile, so the two match although this one names no source.
  bare.profile = R"({"meta":{}})";
  EXPECT_EQ(AutoProfile(bare).forRefresh(&run).profile(), running.profile);
}

TEST(AutoAccessErrors, FieldsAndTexts) {
  // The arguments are the message, the inactive flag and the delay in seconds.
  AutoAccessError inactive("x", true, 30);
  EXPECT_TRUE(inactive.inactive());
  EXPECT_EQ(inactive.retryDelaySeconds(), 30);
  const std::pair<AppLang, const char*> texts[] = {
      {AppLang::en, "No servers are currently available for this network."},
      {AppLang::ru, "Для этой сети сейчас нет доступных серверов."},
      {AppLang::zh, "当前网络暂无可用服务器。"},
  };
  for (const auto& [lang, text] : texts) {
    AppLangTestAccess::set(lang);
    // Created after the switch, so each pass reads the text in its own language.
    ContainerRoutesUnavailable e;
    EXPECT_EQ(e.message(), text);
    EXPECT_FALSE(e.inactive());
    EXPECT_EQ(e.retryDelaySeconds(), std::nullopt);
    // Read through the base type, as a general handler would, what() must still give the text of
    // the derived error.
    const AutoAccessError& base = e;
    EXPECT_EQ(std::string(base.what()), text);
  }
  AppLangTestAccess::set(AppLang::en);
}

TEST(AutoVpnChannel, NoReceiverOnThisPlatform) {
  AutoVpn channel;
  EXPECT_EQ(AutoVpn::channelName(), "app.veskdovi.sarn/auto_vpn");
  // A missing receiver is swallowed for the haptic, which has no answer to lose. The other calls
  // report it to the caller.
  EXPECT_NO_THROW(test::settled(channel.connectionHaptic(ConnectionHaptic::connect)));
  EXPECT_THROW(test::settled(channel.activeRouteCountry("{}", "nl-1")), MissingChannelReceiver);
  EXPECT_THROW(test::settled(channel.revealApp()), MissingChannelReceiver);
}

}  // namespace
}  // namespace vesk
