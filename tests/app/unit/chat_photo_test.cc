// Chat photos on generated pictures: the decode size, the quality ladder, the first frame of
// an animation, headers that announce absurd sizes, the picker's size bound, and the main loop
// that keeps running while a photo is read.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/async/block_on.h"
#include "core/chat/chat_api.h"
#include "core/model/failures.h"
#include "features/chat/chat_photo.h"
#include "features/chat/vindra_mark.h"

namespace vesk {
namespace {

struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

// A generated picture: a smooth gradient with `noise` (0..255) of random speckle on top.
RgbaFrame generated(int width, int height, int noise, unsigned seed = 7) {
  RgbaFrame f{width, height, std::string(size_t(width) * height * 4, '\0')};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> speck(-noise, noise);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = reinterpret_cast<unsigned char*>(&f.rgba[(size_t(y) * width + x) * 4]);
      int base[3] = {x * 255 / std::max(1, width - 1), y * 255 / std::max(1, height - 1), 128};
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<unsigned char>(std::clamp(base[c] + (noise ? speck(rng) : 0), 0, 255));
      p[3] = 255;
    }
  }
  return f;
}

std::string encoded(const RgbaFrame& f, const char* type) {
  Pixbuf pixbuf(gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(f.rgba.data()),
                                         GDK_COLORSPACE_RGB, TRUE, 8, f.width, f.height,
                                         f.width * 4, nullptr, nullptr));
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, type, nullptr, nullptr));
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

Pixbuf decoded(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                          nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
  if (p) g_object_ref(p);
  g_object_unref(loader);
  return Pixbuf(p);
}

TEST(ChatPhoto, DecodeSizeKeepsTheAspectWithinSixteenHundred) {
  struct Case {
    int w, h, tw, th;
  };
  for (const Case& c :
       {Case{4000, 3000, 1600, 1200}, Case{1000, 3000, 533, 1600}, Case{1001, 3000, 534, 1600},
        Case{1200, 800, 1200, 800}, Case{1, 5000, 1, 1600}, Case{1600, 1600, 1600, 1600},
        Case{3201, 2, 1600, 1}}) {
    EXPECT_EQ(chatPhotoDecodeSize(c.w, c.h), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
  }
}

// The ladder with an encoder whose result sizes the test chooses per quality.
TEST(ChatPhoto, QualityLadderTakesTheFirstStepUnder500000Bytes) {
  struct Case {
    const char* name;
    std::map<int, size_t> sizes;  // quality -> bytes; the half-size step is quality 70
    std::vector<int> tried;
    int chosen;  // 0: fails with "Photo too large"
  };
  const Case cases[] = {
      {"quality 85", {{85, 480'000}}, {85}, 85},
      {"exactly the bound", {{85, 500'000}}, {85}, 85},
      {"quality 74", {{85, 500'001}, {74, 400'000}}, {85, 74}, 74},
      {"quality 52",
       {{85, 900'000}, {74, 800'000}, {63, 700'000}, {52, 499'999}},
       {85, 74, 63, 52},
       52},
      {"half size even over 500000",
       {{85, 900'000}, {74, 800'000}, {63, 700'000}, {52, 600'000}, {70, 550'000}},
       {85, 74, 63, 52, 70},
       70},
      {"half size over 20 MiB",
       {{85, 900'000}, {74, 800'000}, {63, 700'000}, {52, 600'000}, {70, 20'971'521}},
       {85, 74, 63, 52, 70},
       0},
  };
  const RgbaFrame frame = generated(9, 5, 0);
  for (const Case& c : cases) {
    std::vector<int> tried;
    std::vector<std::pair<int, int>> sizes;
    JpegEncoder fake = [&](const RgbaFrame& f, int quality) {
      tried.push_back(quality);
      sizes.emplace_back(f.width, f.height);
      auto it = c.sizes.find(quality);
      return std::string(it == c.sizes.end() ? 1 : it->second, char('0' + quality % 10));
    };
    if (c.chosen == 0) {
      try {
        encodeChatJpeg(frame, fake);
        ADD_FAILURE() << c.name;
      } catch (const FormatFailure& e) {
        EXPECT_STREQ(e.what(), "Photo too large") << c.name;
      }
    } else {
      std::string out = encodeChatJpeg(frame, fake);
      EXPECT_EQ(out.size(), c.sizes.at(c.chosen)) << c.name;
    }
    EXPECT_EQ(tried, c.tried) << c.name;
    if (tried.back() == 70) {
      EXPECT_EQ(sizes.back(), std::make_pair(4, 2)) << c.name;
    }
  }
}

// The real encoder on generated pictures: the ladder's choice is the first of the direct
// encodings at 85, 74, 63, 52 that has at most 500000 bytes, else the half size at 70.
TEST(ChatPhoto, GeneratedPicturesFollowTheLadder) {
  struct Case {
    const char* name;
    int noise;
  };
  std::set<int> reached;
  for (const Case& c :
       {Case{"smooth", 0}, Case{"light speckle", 24}, Case{"speckle", 60}, Case{"noise", 255}}) {
    const RgbaFrame frame = generated(1600, 1200, c.noise);
    std::string expected;
    int quality = 0;
    for (int q : {85, 74, 63, 52}) {
      std::string direct = encodeJpegWithPixbuf(frame, q);
      if (direct.size() <= 500'000) {
        expected = direct;
        quality = q;
        break;
      }
    }
    std::string out = encodeChatJpeg(frame);
    Pixbuf back = decoded(out);
    ASSERT_TRUE(back) << c.name;
    if (quality) {
      EXPECT_EQ(out, expected) << c.name;
      EXPECT_EQ(gdk_pixbuf_get_width(back.get()), 1600) << c.name;
    } else {
      EXPECT_EQ(gdk_pixbuf_get_width(back.get()), 800) << c.name;
      EXPECT_EQ(gdk_pixbuf_get_height(back.get()), 600) << c.name;
    }
    reached.insert(quality);
  }
  EXPECT_TRUE(reached.count(85));
  EXPECT_TRUE(reached.count(0)) << "the noise picture needs the half size";
}

TEST(ChatPhoto, PreparingDecodesAtTheTargetSizeAndSendsAJpeg) {
  std::string png = encoded(generated(2000, 1000, 0), "png");
  std::string jpeg = blockOn(prepareChatPhoto(png));
  ASSERT_GE(jpeg.size(), 3u);
  EXPECT_EQ(jpeg.substr(0, 3), std::string("\xff\xd8\xff", 3));
  Pixbuf back = decoded(jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(gdk_pixbuf_get_width(back.get()), 1600);
  EXPECT_EQ(gdk_pixbuf_get_height(back.get()), 800);
}

TEST(ChatPhoto, AnAnimationYieldsItsFirstFrame) {
  // Two 1x1 frames: red, then blue.
  const unsigned char gif[] = {
      'G',  'I',  'F', '8', '9', 'a',  1, 0, 1, 0, 0x80, 0, 0,              // screen, 2 colours
      0xff, 0,    0,   0,   0,   0xff,                                      // red, blue
      0x21, 0xf9, 4,   4,   10,  0,    0, 0,                                // frame delay
      0x2c, 0,    0,   0,   0,   1,    0, 1, 0, 0, 2,    2, 0x44, 0x01, 0,  // index 0
      0x21, 0xf9, 4,   4,   10,  0,    0, 0,                                //
      0x2c, 0,    0,   0,   0,   1,    0, 1, 0, 0, 2,    2, 0x4c, 0x01, 0,  // index 1
      0x3b};
  std::string jpeg =
      blockOn(prepareChatPhoto(std::string(reinterpret_cast<const char*>(gif), sizeof gif)));
  Pixbuf back = decoded(jpeg);
  ASSERT_TRUE(back);
  const guchar* p = gdk_pixbuf_read_pixels(back.get());
  EXPECT_GT(p[0], 200);
  EXPECT_LT(p[2], 60);
}

uint32_t crc32Of(const std::string& bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A PNG whose header announces width x height and whose one data chunk is tiny.
std::string pngHeader(uint32_t width, uint32_t height) {
  std::string ihdr = "IHDR" + be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string idat = "IDAT" + std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32Of(ihdr)) + be32(9) +
         idat + be32(crc32Of(idat)) + be32(0) + "IEND" + be32(crc32Of("IEND"));
}

// A small real JPEG whose frame header is rewritten to announce width x height.
std::string jpegAnnouncing(uint16_t width, uint16_t height) {
  std::string jpeg = encoded(generated(16, 16, 0), "jpeg");
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (uint8_t(jpeg[i]) == 0xff &&
        (uint8_t(jpeg[i + 1]) == 0xc0 || uint8_t(jpeg[i + 1]) == 0xc2)) {
      jpeg[i + 5] = char(height >> 8);
      jpeg[i + 6] = char(height & 0xff);
      jpeg[i + 7] = char(width >> 8);
      jpeg[i + 8] = char(width & 0xff);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// A file of a few hundred bytes may announce a picture of gigabytes. What the decoder would
// have to allocate is judged from the header: a PNG is decoded whole before it is scaled, so
// one far beyond the 1600 x 1600 the upload keeps (the 11000 x 11000 that froze the window) is
// refused at once; a JPEG is decoded at up to an eighth of its sides, so a big one passes.
TEST(ChatPhoto, HeadersThatAnnounceTooManyPixelsAreRefusedBeforeDecoding) {
  struct Case {
    const char* name;
    std::string bytes;
    bool refused;
  };
  const Case cases[] = {
      {"png 100000 x 100000", pngHeader(100'000, 100'000), true},
      {"png 65535 x 65535", pngHeader(65'535, 65'535), true},
      {"png 20000 x 10000", pngHeader(20'000, 10'000), true},
      {"png 11000 x 11000", pngHeader(11'000, 11'000), true},
      {"png 50000 x 1000", pngHeader(50'000, 1'000), true},
      {"png 2000 x 1000", pngHeader(2'000, 1'000), false},
      {"jpeg 20000 x 16000", jpegAnnouncing(20'000, 16'000), false},
      {"jpeg 65000 x 65000", jpegAnnouncing(65'000, 65'000), true},
  };
  for (const Case& c : cases) {
    std::string failure;
    bool typed = false;
    try {
      blockOn(prepareChatPhoto(c.bytes));
    } catch (const PhotoDimensionsFailure& e) {
      failure = e.what();
      typed = true;
    } catch (const FormatFailure& e) {
      failure = e.what();
    }
    // A header within the bound reaches the decoder, which may read the short data or not.
    EXPECT_EQ(failure == "Photo dimensions too large", c.refused) << c.name << ": " << failure;
    EXPECT_EQ(typed, c.refused) << c.name;
  }
}

TEST(ChatPhoto, BrokenPicturesFail) {
  for (const std::string& bytes : {std::string("not a picture"), std::string()}) {
    EXPECT_THROW(blockOn(prepareChatPhoto(bytes)), FormatFailure);
  }
}

class ChatPhotoPick : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesk-chat-photo-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string sparse(const char* name, off_t size) {
    std::string path = (dir_ / name).string();
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  static PhotoPathChooser chooser(std::optional<std::string> path) {
    return [path]() -> Task<std::optional<std::string>> { co_return path; };
  }

  std::filesystem::path dir_;
};

TEST_F(ChatPhotoPick, TheSizeBoundIs20MiB) {
  // Exactly 20971520 bytes passes the bound and reaches the decoder (zeros are no picture).
  EXPECT_THROW(blockOn(pickChatPhoto(chooser(sparse("at", 20'971'520)))), FormatFailure);
  try {
    blockOn(pickChatPhoto(chooser(sparse("over", 20'971'521))));
    ADD_FAILURE() << "the file was accepted";
  } catch (const ChatApiException& e) {
    EXPECT_EQ(e.code(), ChatErrorCode::photoTooLarge);
    EXPECT_EQ(e.message(), "Photo exceeds the upload limit");
  }
}

TEST_F(ChatPhotoPick, NothingChosenYieldsNothing) {
  EXPECT_EQ(blockOn(pickChatPhoto(chooser(std::nullopt))), std::nullopt);
  EXPECT_EQ(blockOn(pickChatPhoto(chooser(std::string()))), std::nullopt);
}

// The file is read and decoded off the main loop: here the read waits until a main-loop timer
// has fired, which it could never do if the read ran on the loop. The result comes back on the
// loop's own thread.
TEST_F(ChatPhotoPick, TheMainLoopRunsWhileThePhotoIsRead) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable wake;
    bool reading = false;
    bool fired = false;
    std::string path;
  } gate;
  const std::string png = encoded(generated(40, 30, 0), "png");
  PhotoFileReader read = [&](const std::string& path) {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.reading = true;
    gate.path = path;
    // Bounded, so a read on the loop shows as a failure rather than a hang.
    gate.wake.wait_for(lock, std::chrono::seconds(10), [&] { return gate.fired; });
    return png;
  };
  // A main-loop timer that fires once the read has begun.
  GSource* timer = g_timeout_source_new(1);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* g = static_cast<Gate*>(data);
        std::lock_guard<std::mutex> lock(g->mutex);
        if (!g->reading) return G_SOURCE_CONTINUE;
        g->fired = true;
        g->wake.notify_all();
        return G_SOURCE_REMOVE;
      },
      &gate, nullptr);
  g_source_attach(timer, nullptr);

  const std::thread::id loop = std::this_thread::get_id();
  std::optional<std::thread::id> resumedOn;
  auto picking = [&]() -> Task<std::optional<std::string>> {
    Task<std::optional<std::string>> inner = pickChatPhoto(chooser("/chosen/p.png"), read);
    std::optional<std::string> jpeg = co_await std::move(inner);
    resumedOn = std::this_thread::get_id();
    co_return jpeg;
  };
  std::optional<std::string> jpeg = blockOn(picking());
  g_source_destroy(timer);
  g_source_unref(timer);
  EXPECT_TRUE(gate.fired) << "the main loop stood still while the photo was read";
  EXPECT_EQ(gate.path, "/chosen/p.png");
  EXPECT_EQ(resumedOn, loop);
  ASSERT_TRUE(jpeg);
  Pixbuf back = decoded(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(gdk_pixbuf_get_width(back.get()), 40);
}

TEST_F(ChatPhotoPick, AChosenPictureBecomesAJpeg) {
  std::string path = (dir_ / "p.png").string();
  std::string png = encoded(generated(40, 30, 0), "png");
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(png.data(), 1, png.size(), f);
  std::fclose(f);
  auto jpeg = blockOn(pickChatPhoto(chooser(path)));
  ASSERT_TRUE(jpeg);
  Pixbuf back = decoded(*jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(gdk_pixbuf_get_width(back.get()), 40);
}

TEST(VindraRings, StartAtTheMarksEdgeAndFade) {
  // The rings' area is the 62 px mark with 11 px on every side.
  auto at0 = vindraRings(0, 84);
  EXPECT_DOUBLE_EQ(at0[0].radius, 32);  // 1 px outside the mark's 31 px radius
  EXPECT_DOUBLE_EQ(at0[0].opacity, 0.32);
  EXPECT_DOUBLE_EQ(at0[1].opacity, 0.08);
  auto end = vindraRings(1, 84);
  EXPECT_NEAR(end[0].radius, 41, 1e-9);  // 10 px outside
  EXPECT_NEAR(end[0].opacity, 0, 1e-12);
}

}  // namespace
}  // namespace vesk
