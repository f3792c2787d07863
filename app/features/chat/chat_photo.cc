#include "features/chat/chat_photo.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtkmm/container.h>
#include <gtkmm/widget.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "core/async/completer.h"
#include "core/chat/chat_api.h"
#include "core/i18n/tr.h"
#include "core/model/failures.h"
#include "core/platform/services/file_chooser.h"
#include "core/platform/services/platform_services.h"

namespace vesk {

namespace {

constexpr int kLongestSide = 1600;
constexpr size_t kTargetBytes = 500'000;
constexpr size_t kMaxFileBytes = 20'971'520;
constexpr int kLadder[] = {85, 74, 63, 52};
constexpr int kHalfSizeQuality = 70;
// The most pixels a decoder may allocate for one picture: sixteen times the 1600 x 1600 that
// the upload keeps. A header that announces more is refused before any pixel is decoded.
constexpr int64_t kMaxDecodedPixels = int64_t{16} * kLongestSide * kLongestSide;
// Written in pieces so that a refused header stops the decoder early.
constexpr size_t kLoaderChunk = 64 * 1024;

struct LoaderUnref {
  void operator()(GdkPixbufLoader* loader) const { g_object_unref(loader); }
};
struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, LoaderUnref>;
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

struct HeaderSize {
  bool seen = false;
  bool refused = false;
};

// The pixels the decoder allocates for a w x h picture asked at tw x th. The JPEG decoder
// scales by 1/2, 1/4 or 1/8 while it decodes, as far as the result stays at least the asked
// size; the other decoders make the whole picture and scale it afterwards.
int64_t decodedPixels(bool scalesWhileDecoding, int64_t w, int64_t h, int64_t tw, int64_t th) {
  auto up = [](int64_t side, int64_t d) { return (side + d - 1) / d; };
  int64_t d = 1;
  while (scalesWhileDecoding && d < 8 && up(w, 2 * d) >= tw && up(h, 2 * d) >= th) d *= 2;
  return up(w, d) * up(h, d);
}

void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* header = static_cast<HeaderSize*>(data);
  header->seen = true;
  bool refused = width <= 0 || height <= 0;
  auto [tw, th] = chatPhotoDecodeSize(width, height);
  if (!refused) {
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
    gchar* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
    const bool jpeg = name && std::string_view(name) == "jpeg";
    g_free(name);
    refused = decodedPixels(jpeg, width, height, tw, th) > kMaxDecodedPixels;
  }
  if (refused) {
    header->refused = true;
    // A zero size makes the decoders give up instead of allocating.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  gdk_pixbuf_loader_set_size(loader, tw, th);
}

std::string takeMessage(GError* error, const char* fallback) {
  std::string message = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return message;
}

RgbaFrame decode(const std::string& bytes) {
  LoaderPtr loader(gdk_pixbuf_loader_new());
  HeaderSize header;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &header);
  GError* error = nullptr;
  bool ok = true;
  for (size_t at = 0; at < bytes.size() && ok && !header.refused; at += kLoaderChunk) {
    size_t n = std::min(kLoaderChunk, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data() + at),
                                 n, &error);
  }
  GError* closeError = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader.get(), ok ? &closeError : nullptr);
  if (header.refused) {
    if (error) g_error_free(error);
    if (closeError) g_error_free(closeError);
    throw PhotoDimensionsFailure();
  }
  if (!ok) throw FormatFailure(takeMessage(error, "Unreadable photo"));
  if (!closed) throw FormatFailure(takeMessage(closeError, "Unreadable photo"));

  // An animation's loader holds its first frame here.
  GdkPixbuf* frame = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!frame || gdk_pixbuf_get_width(frame) <= 0 || gdk_pixbuf_get_height(frame) <= 0) {
    throw FormatFailure("Empty photo");
  }
  PixbufPtr rgba(gdk_pixbuf_get_has_alpha(frame) ? GDK_PIXBUF(g_object_ref(frame))
                                                 : gdk_pixbuf_add_alpha(frame, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_n_channels(rgba.get()) != 4 ||
      gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) {
    throw FormatFailure("Empty photo");
  }
  RgbaFrame out;
  out.width = gdk_pixbuf_get_width(rgba.get());
  out.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  if (!pixels) throw FormatFailure("Empty photo");
  const size_t row = static_cast<size_t>(out.width) * 4;
  out.rgba.resize(row * out.height);
  for (int y = 0; y < out.height; ++y) {
    std::copy_n(pixels + static_cast<size_t>(y) * stride, row, out.rgba.data() + y * row);
  }
  return out;
}

// One photo's work on the worker: the job goes in, the JPEG bytes or the failure come out.
struct PhotoJob {
  std::function<std::string()> work;
  std::string jpeg;
  std::exception_ptr error;
  Completer<std::string> done;
};

void runOnWorker(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<PhotoJob*>(data);
  try {
    job->jpeg = job->work();
  } catch (...) {
    job->error = std::current_exception();
  }
  // What the work captured (file bytes, pixels) goes here, not on the loop.
  job->work = nullptr;
  g_task_return_boolean(task, TRUE);
}

// Called on the main loop, the context the task was made in.
void workFinished(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<PhotoJob*>(g_task_get_task_data(G_TASK(result)));
  if (job->error) {
    job->done.fail(job->error);
  } else {
    job->done.complete(std::move(job->jpeg));
  }
}

// The one place where chat work leaves the main loop: reading the chosen file, decoding it and
// encoding the JPEG run on a GLib worker thread that shares nothing with the loop but the job
// it is handed. A large picture takes seconds to decode; the window must keep drawing. The
// result comes back on the main loop; a page that went meanwhile drops it.
Task<std::string> offLoop(std::function<std::string()> work) {
  auto* job = new PhotoJob{std::move(work), {}, {}, {}};
  Completer<std::string> done = job->done;
  GTask* task = g_task_new(nullptr, nullptr, workFinished, nullptr);
  g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<PhotoJob*>(data); });
  g_task_run_in_thread(task, runOnWorker);
  g_object_unref(task);
  co_return co_await done;
}

// Decodes and encodes; the file's bytes are released before the encoding starts.
std::string prepareNow(std::string bytes) {
  RgbaFrame frame = decode(bytes);
  std::string().swap(bytes);
  return encodeChatJpeg(frame);
}

}  // namespace

std::pair<int, int> chatPhotoDecodeSize(int width, int height) {
  const int64_t longest = std::max(width, height);
  if (longest <= 0) return {1, 1};
  const int64_t target = std::min<int64_t>(longest, kLongestSide);
  // Rounded half away from zero in integers: (2 * a * t + l) / (2 * l).
  auto scale = [&](int64_t side) {
    return std::max<int64_t>(1, (2 * side * target + longest) / (2 * longest));
  };
  return {static_cast<int>(scale(width)), static_cast<int>(scale(height))};
}

std::string encodeJpegWithPixbuf(const RgbaFrame& frame, int quality) {
  if (frame.width <= 0 || frame.height <= 0 ||
      frame.rgba.size() != static_cast<size_t>(frame.width) * frame.height * 4) {
    throw FormatFailure("Empty photo");
  }
  PixbufPtr pixbuf(gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(frame.rgba.data()),
                                            GDK_COLORSPACE_RGB, TRUE, 8, frame.width, frame.height,
                                            frame.width * 4, nullptr, nullptr));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  std::string q = std::to_string(quality);
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "jpeg", &error, "quality", q.c_str(),
                                 nullptr)) {
    throw FormatFailure(takeMessage(error, "JPEG encoding failed"));
  }
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

std::string encodeChatJpeg(const RgbaFrame& frame, const JpegEncoder& encode) {
  for (int quality : kLadder) {
    std::string jpeg = encode(frame, quality);
    if (jpeg.size() <= kTargetBytes) return jpeg;
  }
  RgbaFrame half;
  half.width = std::max(1, frame.width / 2);
  half.height = std::max(1, frame.height / 2);
  PixbufPtr source(gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(frame.rgba.data()),
                                            GDK_COLORSPACE_RGB, TRUE, 8, frame.width, frame.height,
                                            frame.width * 4, nullptr, nullptr));
  PixbufPtr scaled(
      gdk_pixbuf_scale_simple(source.get(), half.width, half.height, GDK_INTERP_BILINEAR));
  if (!scaled) throw FormatFailure("Photo too large");
  const int stride = gdk_pixbuf_get_rowstride(scaled.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(scaled.get());
  const size_t row = static_cast<size_t>(half.width) * 4;
  half.rgba.resize(row * half.height);
  for (int y = 0; y < half.height; ++y) {
    std::copy_n(pixels + static_cast<size_t>(y) * stride, row, half.rgba.data() + y * row);
  }
  std::string jpeg = encode(half, kHalfSizeQuality);
  if (jpeg.size() > kMaxFileBytes) throw FormatFailure("Photo too large");
  return jpeg;
}

Task<std::string> prepareChatPhoto(std::string bytes) {
  return offLoop([bytes = std::move(bytes)]() mutable { return prepareNow(std::move(bytes)); });
}

std::string readChatPhotoFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FormatFailure("Photo file cannot be opened");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw FormatFailure("Photo file cannot be read");
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    throw ChatApiException(ChatErrorCode::photoTooLarge, "Photo exceeds the upload limit");
  }
  // Read at most one byte past the limit, so a file that grew since the check is still refused.
  std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > kMaxFileBytes) {
    throw ChatApiException(ChatErrorCode::photoTooLarge, "Photo exceeds the upload limit");
  }
  bytes.resize(got);
  return bytes;
}

Task<std::optional<std::string>> pickChatPhoto(PhotoPathChooser choose, PhotoFileReader read) {
  std::optional<std::string> path = co_await choose();
  if (!path || path->empty()) co_return std::nullopt;
  Task<std::string> preparing =
      offLoop([path = *path, read = std::move(read)] { return prepareNow(read(path)); });
  co_return co_await std::move(preparing);
}

ChatPhotoPicker chatPhotoPickerProvider(Gtk::Widget& view) {
  Gtk::Widget* target = &view;
  PhotoPathChooser choose = [target]() -> Task<std::optional<std::string>> {
    Completer<std::optional<std::string>> picked;
    // The services live on the launcher's view, an ancestor of every page.
    services::PlatformServices* registry = nullptr;
    for (Gtk::Widget* w = target; w && !registry; w = w->get_parent()) {
      registry = services::PlatformServices::find(*w);
    }
    auto* chooser = registry ? registry->get<services::FileChooser>() : nullptr;
    if (!chooser) co_return std::nullopt;
    chooser->pickImage(
        tr("Выберите фото", "Choose a photo", "选择照片"),
        [picked](std::optional<std::string> path) mutable { picked.complete(std::move(path)); });
    co_return co_await picked;
  };
  return [choose] { return pickChatPhoto(choose); };
}

}  // namespace vesk
