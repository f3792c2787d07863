// The update check against the fake service over real TLS: the download folder's manifest,
// the mirror's, and the link check's HEAD probes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/update_service_fixture.h"
#include "core/async/block_on.h"
#include "features/update/update_check.h"

namespace vesk::update {
namespace {

using nlohmann::json;
using test::kDownloadHost;
using test::kMirrorHost;
using test::kSites;
using testing::Reply;

// Both manifest paths are routed on the one fake service, so the host in front of the path in
// asked() is what tells a download-folder request from a mirror request.
constexpr const char* kManifestPath = "/dovi/version.json";
constexpr const char* kMirrorManifestPath = "/releases/latest/download/version.json";
constexpr const char* kPackagePath = "/dovi/Vesk-Dovi_amd64.deb";
// The v2.5.0 in this path is the version manifest() writes with a v in front, so the two have to
// change together.
constexpr const char* kMirrorPackagePath = "/releases/download/v2.5.0/Vesk-Dovi_amd64.deb";

// Sixty-four characters is the length of a SHA-256 in hex. The tests here compare it as text and
// download no package, so it need not match real bytes.
const std::string kSha(64, 'c');

// The flag picks the path through checkForUpdate(). With the files entry the update carries a
// name, checksum and size, and one manifest request is enough. Without it the package link has to
// be chosen by HEAD probes, or taken from the mirror when the manifest came from there.
std::string manifest(bool withFile) {
  json m = {{"version", "2.5.0"}, {"build", 50}, {"linux", true}};
  if (withFile) {
    m["files"] = {{"linux", {{"name", "Vesk-Dovi_amd64.deb"}, {"sha256", kSha}, {"size", 10}}}};
  }
  return m.dump();
}

class UpdateCheckTest : public test::UpdateServiceTest {
 protected:
  UpdateCheckTest() : UpdateServiceTest("update-check") {}
};

TEST_F(UpdateCheckTest, ManifestSources) {
  const std::string accepted = manifest(true);
  const std::string storeOnly =
      json{{"ios_store", {{"version", "2.5.0"}, {"url", "https://apps.apple.com/app/id1"}}}}.dump();
  struct Row {
    const char* name;
    Reply host;
    Reply mirror;
    bool expectMirror;  // the mirror is asked
    std::optional<std::string> expected;
    // Tells whether the callback must have run. It differs from expectMirror in the "both fail"
    // row, where the mirror is asked but gives no usable manifest, so the callback must stay
    // silent.
    bool fromMirror;
  };
  // The filler alone is 1 << 20 = 1,048,576 characters, so the surrounding JSON pushes the body
  // just past 1 MiB. The text is well formed, which leaves its size as the reason to turn it down.
  const std::string oversize =
      "{\"version\":\"2.5.0\",\"linux\":\"" + std::string((1 << 20), 'x') + "\"}";
  // Where no mirror request is expected, the mirror answers 500, so a stray fallback could not
  // pass for success. The 404 row carries the accepted manifest as its body to show that the
  // status alone rejects it. The last mirror body, [], is valid JSON but not an object.
  const Row rows[] = {
      {"download folder answers", {200, {}, accepted}, {500}, false, accepted, false},
      {"no acceptable version goes to the mirror",
       {200, {}, R"({"version":"latest","linux":true})"},
       {200, {}, accepted},
       true,
       accepted,
       true},
      {"invalid JSON goes to the mirror",
       {200, {}, "{"},
       {200, {}, accepted},
       true,
       accepted,
       true},
      {"an empty body goes to the mirror",
       {200, {}, ""},
       {200, {}, accepted},
       true,
       accepted,
       true},
      {"a 404 goes to the mirror", {404, {}, accepted}, {200, {}, accepted}, true, accepted, true},
      {"a store entry stops the search", {200, {}, storeOnly}, {500}, false, storeOnly, false},
      {"more than 1 MiB goes to the mirror",
       {200, {}, oversize},
       {200, {}, accepted},
       true,
       accepted,
       true},
      {"both fail", {503}, {200, {}, "[]"}, true, std::nullopt, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The service outlives a row. Without this, asked() would still list the requests of the rows
    // before.
    service_.clearLog();
    service_.route("GET", kManifestPath, r.host);
    service_.route("GET", kMirrorManifestPath, r.mirror);
    bool mirrored = false;
    auto c = client();

    auto got = blockOn(fetchUpdateManifest(*c, kSites, [&] { mirrored = true; }));

    std::vector<std::string> expectedAsked = {std::string("GET ") + kDownloadHost + kManifestPath};
    if (r.expectMirror) {
      expectedAsked.push_back(std::string("GET ") + kMirrorHost + kMirrorManifestPath);
    }
    EXPECT_EQ(asked(), expectedAsked);
    EXPECT_EQ(mirrored, r.fromMirror);
    if (r.expected) {
      ASSERT_TRUE(got);
      // Comparing parsed values rather than text keeps key order and spacing out of the result.
      EXPECT_EQ(*got, json::parse(*r.expected));
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST_F(UpdateCheckTest, AVerifiedUpdateNeedsNoLinkCheck) {
  service_.route("GET", kManifestPath, Reply{200, {}, manifest(true)});

  auto update = blockOn(checkForUpdate(checkPorts()));

  ASSERT_TRUE(update);
  EXPECT_EQ(update->url, "https://download.vesk.test/dovi/Vesk-Dovi_amd64.deb");
  ASSERT_TRUE(update->file);
  EXPECT_EQ(update->file->sha256, kSha);
  // Comparing the whole list, not just its first entry, is what proves that no HEAD probe followed
  // the manifest.
  EXPECT_EQ(asked(),
            (std::vector<std::string>{std::string("GET ") + kDownloadHost + kManifestPath}));
}

TEST_F(UpdateCheckTest, LinkCheckTable) {
  const std::string hostUrl = "https://download.vesk.test/dovi/Vesk-Dovi_amd64.deb";
  const std::string mirrorUrl =
      "https://mirror.vesk.test/releases/download/v2.5.0/Vesk-Dovi_amd64.deb";
  const std::string headHost = std::string("HEAD ") + kDownloadHost + kPackagePath;
  const std::string headMirror = std::string("HEAD ") + kMirrorHost + kMirrorPackagePath;
  struct Row {
    const char* name;
    int hostHead;  // 0: the connection is dropped
    int mirrorHead;
    std::string url;
    std::vector<std::string> heads;
  };
  // A 405 counts as present because it shows the server knows the path but refuses HEAD. When both
  // hosts say 404 the update is still offered, with the download host's link: 404 and 404 give
  // hostUrl after two probes.
  const Row rows[] = {
      {"200 at the host", 200, 200, hostUrl, {headHost}},
      {"405 counts as available", 405, 200, hostUrl, {headHost}},
      {"404 at the host, the mirror has it", 404, 204, mirrorUrl, {headHost, headMirror}},
      {"404 at the host, 405 at the mirror", 404, 405, mirrorUrl, {headHost, headMirror}},
      {"neither has it", 404, 404, hostUrl, {headHost, headMirror}},
      // The transport may try a dropped reused connection once more, so only the outcome counts.
      {"a dropped connection is not available", 0, 200, mirrorUrl, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    service_.clearLog();
    service_.route("GET", kManifestPath, Reply{200, {}, manifest(false)});
    // Turns a row's number into a reply. Zero is no HTTP status, so it can stand for the dropped
    // connection.
    auto head = [](int status) {
      Reply reply{status};
      if (status == 0) reply.action = Reply::Action::drop;
      return reply;
    };
    service_.route("HEAD", kPackagePath, head(r.hostHead));
    service_.route("HEAD", kMirrorPackagePath, head(r.mirrorHead));

    auto update = blockOn(checkForUpdate(checkPorts()));

    ASSERT_TRUE(update);
    EXPECT_EQ(update->url, r.url);
    EXPECT_FALSE(update->file);
    std::vector<std::string> expected = {std::string("GET ") + kDownloadHost + kManifestPath};
    expected.insert(expected.end(), r.heads.begin(), r.heads.end());
    // An empty heads list means "not compared", not "no probes expected"; the URL check above
    // still applies to that row.
    if (!r.heads.empty()) {
      EXPECT_EQ(asked(), expected);
    }
  }
}

TEST_F(UpdateCheckTest, AManifestFromTheMirrorTakesTheMirrorsPackageAtOnce) {
  service_.route("GET", kManifestPath, Reply{500});
  service_.route("GET", kMirrorManifestPath, Reply{200, {}, manifest(false)});

  auto update = blockOn(checkForUpdate(checkPorts()));

  ASSERT_TRUE(update);
  EXPECT_EQ(update->url, "https://mirror.vesk.test/releases/download/v2.5.0/Vesk-Dovi_amd64.deb");
  // The two requests are the manifest GETs, the failed one and the mirror's. A HEAD probe would
  // make it three.
  EXPECT_EQ(service_.requestCount(), 2u);
}

TEST_F(UpdateCheckTest, NoUpdateCases) {
  service_.route("GET", kManifestPath, Reply{200, {}, manifest(true)});
  struct Row {
    const char* name;
    std::function<void(UpdateCheckPorts&)> change;
    // The count shows how far the check got: 0 means it stopped before the network, 1 that it read
    // the manifest and then found nothing to offer.
    size_t requests;
  };
  const Row rows[] = {
      {"test mode asks nothing", [](UpdateCheckPorts& p) { p.testMode = true; }, 0},
      {"same version and build",
       [](UpdateCheckPorts& p) {
         p.version = "2.5.0";
         p.build = "50";
       },
       1},
      {"no package for the platform", [](UpdateCheckPorts& p) { p.platform = "linux_rpm"; }, 1},
      {"a client that cannot be made",
       [](UpdateCheckPorts& p) {
         // The return type has to be spelled out. A body that just throws would be deduced as
         // void, which does not convert to a function returning a client pointer.
         p.makeClient = []() -> std::shared_ptr<net::HttpClient> {
           throw std::runtime_error("no client");
         };
       },
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    service_.clearLog();
    // Fresh ports for each row keep one row's change, such as testMode, from reaching the next.
    auto p = checkPorts();
    r.change(p);
    EXPECT_FALSE(blockOn(checkForUpdate(p)));
    EXPECT_EQ(service_.requestCount(), r.requests);
  }
}

TEST_F(UpdateCheckTest, TheProviderKeepsItsValueUntilInvalidated) {
  service_.route("GET", kManifestPath, Reply{200, {}, manifest(true)});
  AppUpdateProvider provider([this] { return checkForUpdate(checkPorts()); });
  int changes = 0;
  provider.signalChanged().connect([&] { ++changes; });

  // The value has two levels: the outer one is empty until a check has finished, and the inner one
  // is empty when that check found no update.
  EXPECT_FALSE(provider.value());
  auto first = blockOn(provider.read());
  auto again = blockOn(provider.read());

  ASSERT_TRUE(first);
  EXPECT_EQ(first, again);
  EXPECT_EQ(service_.requestCount(), 1u);
  // Two reads gave one request and one signal, so the second read was served from the kept value.
  EXPECT_EQ(changes, 1);

  // The new answer must be routed before invalidate(), because that call starts the next check by
  // itself, as checking() shows right after it.
  service_.route("GET", kManifestPath,
                 Reply{200, {}, json{{"version", "2.4.0"}, {"linux", true}}.dump()});
  provider.invalidate();
  // While the new check runs the last value stays.
  EXPECT_TRUE(provider.checking());
  ASSERT_TRUE(provider.value());
  EXPECT_TRUE(*provider.value());
  EXPECT_FALSE(blockOn(provider.read()));
  EXPECT_EQ(changes, 2);
  // The outer level is set and the inner one empty: the check finished and found nothing, unlike
  // the state before the first read.
  ASSERT_TRUE(provider.value());
  EXPECT_FALSE(*provider.value());
}

}  // namespace
}  // namespace vesk::update
