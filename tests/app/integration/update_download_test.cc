// The package download against the fake service over real TLS on loopback: the download host
// and the mirror are two names of one scripted server, and its request log shows what the
// downloader asked for.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/update_service_fixture.h"
#include "common/hash.h"
#include "core/async/block_on.h"
#include "core/async/cancel.h"
#include "features/update/update_downloader.h"

namespace vesk::update {
namespace {

namespace fs = std::filesystem;
using test::kDownloadHost;
using test::kMirrorHost;
using testing::LoggedRequest;
using testing::Reply;

// The downloader gets this folder and joins the package name to it, which gives kPackagePath on
// the download host.
constexpr const char* kFolder = "https://download.vesk.test/dovi/";
constexpr const char* kPackagePath = "/dovi/Vesk-Dovi_amd64.deb";
constexpr const char* kMirrorPath = "/releases/download/v2.4.0/Vesk-Dovi_amd64.deb";
// This must stay the full form of kMirrorPath on the mirror host, or the fetch would ask for a
// path the tests do not route.
constexpr const char* kMirrorUrl =
    "https://mirror.vesk.test/releases/download/v2.4.0/Vesk-Dovi_amd64.deb";

// Bytes that are not one repeated pattern, large enough to arrive in several pieces.
std::string packageBytes() {
  // At 300,000 bytes without a short repeat, a piece that is missing, doubled or joined at the
  // wrong offset changes the checksum instead of going unnoticed.
  std::string bytes(300'000, '\0');
  // A fixed start gives the same bytes on each run. It must not be zero, since shifting and xoring
  // zero yields zero for ever and the package would be all null bytes.
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return bytes;
}

// A file that does not exist reads as an empty string, so a caller that must tell missing from
// empty has to check for existence as well.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file when the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

// What one request asked for: its host and path, and its "range" header.
struct Asked {
  std::string host;
  std::string path;
  std::optional<std::string> range;
  // Lets whole request lists be compared at once, so the order, the number and the ranges of the
  // requests are checked together.
  bool operator==(const Asked&) const = default;
};

// Gives GoogleTest a readable form for a failed list comparison, with "(none)" marking a request
// without a range header.
std::ostream& operator<<(std::ostream& out, const Asked& a) {
  return out << a.host << a.path << " range=" << a.range.value_or("(none)");
}

// Holds one downloader and the package it should fetch. A test plants files under cache_, routes
// replies on the service, calls fetch(), then looks at the result, the request log and the folder.
// SetUp() does not create cache_, so a test that needs it beforehand makes it.
class UpdateDownloadTest : public test::UpdateServiceTest {
 protected:
  UpdateDownloadTest() : UpdateServiceTest("update-download") {}

  void SetUp() override {
    // The base must be set up first, because the lines below use its dir_ and client().
    UpdateServiceTest::SetUp();
    cache_ = dir_ / "cache" / "vesk-dovi" / "updates";
    downloader_ = std::make_unique<UpdateDownloader>(cache_, client(), kFolder);
    bytes_ = packageBytes();
    // Checksum and size are both taken from bytes_, so a download passes for this entry when it
    // delivers exactly those bytes.
    file_ =
        UpdateFile{"Vesk-Dovi_amd64.deb", sha256Hex(bytes_), static_cast<int64_t>(bytes_.size())};
  }

  // The name is built here by hand instead of asking the downloader, so the tests pin the layout:
  // the first 16 hex digits of the checksum, a dash, then the package name.
  fs::path target() const { return cache_ / (file_.sha256.substr(0, 16) + "-Vesk-Dovi_amd64.deb"); }
  fs::path partial() const { return fs::path(target().string() + ".part"); }

  void putPartial(const std::string& bytes) {
    fs::create_directories(cache_);
    writeFile(partial(), bytes);
  }

  std::vector<Asked> askedRanges() const {
    std::vector<Asked> out;
    for (const LoggedRequest& r : service_.requests()) {
      // The host comes from the server name in the TLS handshake, since both hosts are the same
      // server and the path alone does not say which one was meant.
      out.push_back({r.sni, r.path, r.header("range")});
    }
    return out;
  }

  // The fetch's file, or the text of its failure.
  std::variant<fs::path, std::string> fetch(CancelToken token = {}) {
    // Turning an exception into its text lets a table row state success or failure as plain data.
    // Only the text survives, so a test that needs the error's type has to launch the fetch
    // itself.
    try {
      return blockOn(downloader_->fetch(file_, token, kMirrorUrl));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }

  fs::path cache_;
  std::unique_ptr<UpdateDownloader> downloader_;
  std::string bytes_;
  UpdateFile file_;
};

Reply full(const std::string& body) { return Reply{200, {}, body}; }

// The header text is passed separately from the offset, so a row can send a content-range that
// disagrees with the body.
Reply rest(const std::string& body, size_t from, const std::string& contentRange) {
  return Reply{206, {{"content-range", contentRange}}, body.substr(from)};
}

TEST_F(UpdateDownloadTest, AVerifiedPackageIsGivenWithoutARequest) {
  fs::create_directories(cache_);
  writeFile(target(), bytes_);

  auto result = fetch();

  ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<fs::path>(result), target());
  // No route is set in this test either; the file in place, matching the manifest's checksum, has
  // to be enough.
  EXPECT_EQ(service_.requestCount(), 0u);
}

// One row: the partial file before the fetch, the two hosts' answers, and what must follow.
struct Case {
  const char* name;
  std::optional<size_t> partialBytes;  // a prefix of the package, or garbage when "garbage"
  bool garbagePartial;
  std::function<Reply(const std::string& bytes)> host;
  std::function<Reply(const std::string& bytes)> mirror;
  // The failure's text, or empty when the package must arrive.
  std::string failure;
  std::vector<Asked> asked;
};

TEST_F(UpdateDownloadTest, DownloadTable) {
  const size_t n = 1000;
  const std::string size = std::to_string(bytes_.size());
  // Range ends are inclusive, so the last position is the size less one. For 300,000 bytes resumed
  // at 1,000 the exact header is "bytes 1000-299999/300000".
  const std::string last = std::to_string(bytes_.size() - 1);
  const std::string resumeRange = "bytes " + std::to_string(n) + "-" + last + "/" + size;
  auto notCalled = [](const std::string&) { return Reply{500, {}, "the mirror was not expected"}; };
  const Asked hostFresh{kDownloadHost, kPackagePath, std::nullopt};
  // The range is left open at the end: with 1,000 bytes on disk the request says "bytes=1000-".
  const Asked hostResume{kDownloadHost, kPackagePath, "bytes=" + std::to_string(n) + "-"};
  const Asked mirrorFresh{kMirrorHost, kMirrorPath, std::nullopt};

  // Two rows use garbage partial files on purpose. When the host answers 200 to a range, keeping
  // the 1,000 old bytes would spoil the checksum. When the partial file is already 300,000 bytes
  // long there is nothing left to ask for, so the request goes out without a range.
  const std::vector<Case> cases = {
      {"fresh download", std::nullopt, false, full, notCalled, "", {hostFresh}},
      {"resume with the exact content-range",
       n,
       false,
       [&](const std::string& b) { return rest(b, n, resumeRange); },
       notCalled,
       "",
       {hostResume}},
      {"a wrong content-range goes to the mirror",
       n,
       false,
       [&](const std::string& b) {
         // The total is given as 299999 instead of 300000 while the body is right, so the header
         // alone must send the fetch to the mirror. The mirror is then asked without a range, from
         // the first byte.
         return rest(b, n, "bytes " + std::to_string(n) + "-" + last + "/" + last);
       },
       full,
       "",
       {hostResume, mirrorFresh}},
      {"a content-range that starts elsewhere goes to the mirror",
       n,
       false,
       [&](const std::string& b) { return rest(b, 0, "bytes 0-" + last + "/" + size); },
       full,
       "",
       {hostResume, mirrorFresh}},
      {"200 to a range restarts from the first byte", n, true, full, notCalled, "", {hostResume}},
      {"a partial file as long as the package starts again",
       bytes_.size(),
       true,
       full,
       notCalled,
       "",
       {hostFresh}},
      {"one byte too many goes to the mirror",
       std::nullopt,
       false,
       [](const std::string& b) { return full(b + "x"); },
       full,
       "",
       {hostFresh, mirrorFresh}},
      {"one byte too many at both",
       std::nullopt,
       false,
       [](const std::string& b) { return full(b + "x"); },
       [](const std::string& b) { return full(b + "x"); },
       "UpdateDownloadException: longer than the manifest says",
       {hostFresh, mirrorFresh}},
      {"a short body at both",
       std::nullopt,
       false,
       [](const std::string& b) { return full(b.substr(1)); },
       [](const std::string& b) { return full(b.substr(1)); },
       "UpdateDownloadException: incomplete",
       {hostFresh, mirrorFresh}},
      {"a checksum mismatch at both",
       std::nullopt,
       false,
       [](const std::string& b) { return full(std::string(b.size(), 'v')); },
       [](const std::string& b) { return full(std::string(b.size(), 'v')); },
       "UpdateDownloadException: checksum mismatch",
       {hostFresh, mirrorFresh}},
      {"a status other than 200 or 206 goes to the mirror",
       std::nullopt,
       false,
       [](const std::string&) {
         return Reply{404, {}, "gone"};
       },
       full,
       "",
       {hostFresh, mirrorFresh}},
      {"a dropped connection goes to the mirror",
       std::nullopt,
       false,
       [](const std::string&) {
         Reply r;
         r.action = Reply::Action::drop;
         return r;
       },
       full,
       "",
       {hostFresh, mirrorFresh}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this wipe the package verified in an earlier row would satisfy the fetch, and no
    // request would be made.
    fs::remove_all(cache_);
    service_.clearLog();
    if (c.partialBytes) {
      putPartial(c.garbagePartial ? std::string(*c.partialBytes, 'g')
                                  : bytes_.substr(0, *c.partialBytes));
    }
    // The handlers stay in the service after this pass ends, so they hold copies instead of
    // references to names that live for one pass.
    auto host = c.host;
    auto mirror = c.mirror;
    const std::string bytes = bytes_;
    service_.route("GET", kPackagePath,
                   [host, bytes](const LoggedRequest&) { return host(bytes); });
    service_.route("GET", kMirrorPath,
                   [mirror, bytes](const LoggedRequest&) { return mirror(bytes); });

    auto result = fetch();

    EXPECT_EQ(askedRanges(), c.asked);
    if (c.failure.empty()) {
      // The streamed std::get runs only if the assertion fails, which is when the result does hold
      // the text; run on a success it would throw.
      ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<std::string>(result);
      EXPECT_EQ(std::get<fs::path>(result), target());
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 300,000 bytes.
      EXPECT_TRUE(readAll(target()) == bytes_);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), c.failure);
      EXPECT_FALSE(fs::exists(target()));
    }
    // A verified package and a checksum mismatch leave no partial file; a short one stays
    // for the next attempt to resume.
    if (c.failure.empty() || c.failure.ends_with("checksum mismatch")) {
      EXPECT_FALSE(fs::exists(partial()));
    } else if (c.failure.ends_with("incomplete")) {
      // Both hosts sent 299,999 bytes. A partial file of that length shows the mirror's attempt
      // started over and was not added to what the host had left.
      EXPECT_EQ(fs::file_size(partial()), bytes_.size() - 1);
    }
  }
}

TEST_F(UpdateDownloadTest, ACancelStopsTheTransferAndNeverTriesTheMirror) {
  Reply hang;
  hang.action = Reply::Action::hang;
  service_.route("GET", kPackagePath, hang);
  // The mirror could deliver the whole package, so a fallback after the cancel would end in a file
  // and be noticed below.
  service_.route("GET", kMirrorPath, full(bytes_));
  CancelSource source;

  // The loop that follows must see the request logged before the cancel, or the cancel could come
  // first and leave the log empty. It turns the main context without blocking so that the count is
  // looked at again and again; the loop after the cancel can block until the next event.
  auto done = launch(downloader_->fetch(file_, source.token(), kMirrorUrl));
  while (service_.requestCount() < 1) g_main_context_iteration(nullptr, FALSE);
  source.cancel();
  while (!done.isCompleted()) g_main_context_iteration(nullptr, TRUE);

  try {
    // Gives the finished fetch's outcome, which has to be the HttpError caught below. Reaching the
    // next line means the cancel was lost.
    done.peek();
    ADD_FAILURE() << "the cancelled fetch gave a file";
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.kind(), net::HttpErrorKind::cancelled);
  }
  EXPECT_EQ(askedRanges(), (std::vector<Asked>{{kDownloadHost, kPackagePath, std::nullopt}}));
}

TEST_F(UpdateDownloadTest, AFetchKeepsOnlyTheCurrentPackageAndItsPartialFile) {
  fs::create_directories(cache_ / "keep-folder");
  // This name has the shape of a real target with another checksum prefix, like a package left by
  // a different release.
  const fs::path older = cache_ / "0123456789abcdef-Vesk-Dovi_amd64.deb";
  const std::vector<fs::path> stale = {older, fs::path(older.string() + ".part"),
                                       cache_ / "notes.txt"};
  for (const auto& p : stale) writeFile(p, "old");
  // The clean-up has to spare this file. The host sends only what follows byte 10, so the fetch
  // can succeed only if these ten bytes are still there.
  putPartial(bytes_.substr(0, 10));
  service_.route("GET", kPackagePath, [&](const LoggedRequest&) {
    return rest(
        bytes_, 10,
        "bytes 10-" + std::to_string(bytes_.size() - 1) + "/" + std::to_string(bytes_.size()));
  });

  auto result = fetch();

  ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<std::string>(result);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  // The clean-up removes stray files but leaves folders alone.
  EXPECT_TRUE(fs::is_directory(cache_ / "keep-folder"));
}

TEST_F(UpdateDownloadTest, APartialFileThatIsALinkIsNeverWrittenThrough) {
  fs::create_directories(cache_);
  const fs::path outside = dir_ / "outside.txt";
  writeFile(outside, "untouched");
  // The link sits exactly where the partial file would be, so a plain open for writing would land
  // in the outside file.
  fs::create_symlink(outside, partial());
  service_.route("GET", kPackagePath, full(bytes_));

  auto result = fetch();

  ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<std::string>(result);
  EXPECT_EQ(readAll(outside), "untouched");
  // The request has no range, so the link's target was not measured as a partial file. Its nine
  // bytes of text would otherwise have led to "bytes=9-".
  EXPECT_EQ(askedRanges(), (std::vector<Asked>{{kDownloadHost, kPackagePath, std::nullopt}}));
}

// A link at any folder of the app's part of the path would carry the download, the clean-up
// and the path handed to root out of the cache: the fetch is refused before any request, and
// nothing in the link's target is deleted or written.
TEST_F(UpdateDownloadTest, AFolderOnTheWayThatIsALinkIsRefusedAndItsTargetUntouched) {
  const fs::path root = dir_ / "cache";
  const fs::path outside = dir_ / "outside";
  struct Row {
    const char* name;
    fs::path link;       // the folder that is a link to `outside`
    fs::path victimDir;  // where the updates folder's files really lie
  };
  // The link moves up one folder per row, and the victim folder gains the path parts below the
  // link. With the app folder linked, cache/vesk-dovi/updates really lies at outside/updates.
  const Row rows[] = {
      {"a linked updates folder", cache_, outside},
      {"a linked app folder", root / "vesk-dovi", outside / "updates"},
      {"a linked cache folder", root, outside / "vesk-dovi" / "updates"},
  };
  service_.route("GET", kPackagePath, full(bytes_));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Removing a link deletes the link and not what it points to, so the outside folder has to be
    // removed separately on the next line.
    fs::remove_all(root);
    fs::remove_all(outside);
    service_.clearLog();
    fs::create_directories(r.victimDir);
    writeFile(r.victimDir / "victim.txt", "keep me");
    fs::create_directories(r.link.parent_path());
    fs::create_symlink(outside, r.link);

    auto result = fetch();

    const auto* failure = std::get_if<std::string>(&result);
    // An EXPECT instead of an ASSERT lets the checks on the victim's files still run when the
    // refusal did not happen.
    EXPECT_TRUE(failure) << "the fetch gave a file";
    if (failure) {
      // The message must name the folder that is the link, which in two of the rows lies above the
      // updates folder.
      EXPECT_NE(failure->find(r.link.string() + " is a link or not a folder"), std::string::npos)
          << *failure;
    }
    EXPECT_TRUE(askedRanges().empty());
    EXPECT_EQ(readAll(r.victimDir / "victim.txt"), "keep me");
    // Looks in the folder the link leads to, where a download written through the link would have
    // ended up.
    EXPECT_FALSE(fs::exists(r.victimDir / fs::path(target()).filename()));
  }
}

TEST_F(UpdateDownloadTest, AnUpdatesFolderOpenToOthersIsMadePrivateOneOfAnotherOwnerIsRefused) {
  // The modes are set by chmod afterwards because the umask limits the ones create_directories
  // gives.
  fs::create_directories(cache_);
  ::chmod(cache_.c_str(), 0777);
  ::chmod(cache_.parent_path().c_str(), 0777);
  service_.route("GET", kPackagePath, full(bytes_));

  auto result = fetch();

  ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<std::string>(result);
  struct stat st {};
  ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
  // The mask 07777 covers the set-id and sticky bits too, so a leftover special bit would fail the
  // test.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(cache_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "others may no longer write in the app's folder";

  // The first half has already been checked by now, so a run without root skips just the ownership
  // part.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  // Each of the two folders is tried alone as the foreign one, so a check of just the updates
  // folder would fail on the second pass.
  for (const fs::path& folder : {cache_, cache_.parent_path()}) {
    SCOPED_TRACE(folder);
    // Rebuilding the tree gives both folders back to the current user, so the owner changed in the
    // first pass does not carry into the second.
    fs::remove_all(dir_ / "cache");
    fs::create_directories(cache_);
    writeFile(cache_ / "notes.txt", "theirs");
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    service_.clearLog();

    result = fetch();

    const auto* failure = std::get_if<std::string>(&result);
    EXPECT_TRUE(failure) << "the fetch gave a file";
    if (failure) {
      EXPECT_NE(failure->find(folder.string() + " does not belong to the user"), std::string::npos)
          << *failure;
    }
    EXPECT_TRUE(askedRanges().empty());
    // The clean-up deletes stray files like this one, so its survival shows that the refusal came
    // before the clean-up.
    EXPECT_EQ(readAll(cache_ / "notes.txt"), "theirs");
  }
}

TEST_F(UpdateDownloadTest, TheFolderIsPrivateAndTheTargetNameIsFixed) {
  service_.route("GET", kPackagePath, full(bytes_));

  auto result = fetch();

  ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<std::string>(result);
  struct stat st {};
  ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
  // The folder did not exist before the fetch, so this is the mode the downloader itself gives it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::get<fs::path>(result).filename().string(),
            file_.sha256.substr(0, 16) + "-Vesk-Dovi_amd64.deb");
  // A manifest name other than the package's never becomes a path.
  UpdateFile odd = file_;
  odd.name = "../../evil.deb";
  // The name is refused as a bad argument before a path is made from it, where the ".." parts
  // would have led out of the cache.
  EXPECT_THROW(downloader_->target(odd), std::invalid_argument);
}

}  // namespace
}  // namespace vesk::update
