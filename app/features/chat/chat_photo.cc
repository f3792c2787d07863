#include "features/chat/chat_photo.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtkmm/container.h>
#include <gtkmm/widget.h>

#include <algorithm>
#include <exception>
#include <memory>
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
// A header that announces more pixels than this is refused before any pixel is decoded: the
// decoders may allocate the whole picture before they scale it down.
constexpr int64_t kMaxHeaderPixels = int64_t{1} << 27;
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

void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* header = static_cast<HeaderSize*>(data);
  header->seen = true;
  if (width <= 0 || height <= 0 || int64_t{width} * height > kMaxHeaderPixels) {
    header->refused = true;
    // A zero size makes the decoders give up instead of allocating.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  auto [tw, th] = chatPhotoDecodeSize(width, height);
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
    throw FormatFailure("Photo dimensions too large");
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

// The worker's side of one encoding: the frame goes in, the bytes or the failure come out.
struct EncodeJob {
  RgbaFrame frame;
  std::string jpeg;
  std::exception_ptr error;
  Completer<std::string> done;
};

void encodeOnWorker(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<EncodeJob*>(data);
  try {
    job->jpeg = encodeChatJpeg(job->frame);
  } catch (...) {
    job->error = std::current_exception();
  }
  job->frame.rgba.clear();
  job->frame.rgba.shrink_to_fit();
  g_task_return_boolean(task, TRUE);
}

void encodeFinished(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<EncodeJob*>(g_task_get_task_data(G_TASK(result)));
  if (job->error) {
    job->done.fail(job->error);
  } else {
    job->done.complete(std::move(job->jpeg));
  }
}

// The one place where chat work leaves the main loop: JPEG encoding of a decoded frame runs
// on a GLib worker thread that shares nothing with the loop but the job it is handed.
Task<std::string> encodeOffLoop(RgbaFrame frame) {
  auto* job = new EncodeJob{std::move(frame), {}, {}, {}};
  Completer<std::string> done = job->done;
  GTask* task = g_task_new(nullptr, nullptr, encodeFinished, nullptr);
  g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<EncodeJob*>(data); });
  g_task_run_in_thread(task, encodeOnWorker);
  g_object_unref(task);
  co_return co_await done;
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
  RgbaFrame frame = decode(bytes);
  // The file's bytes are not needed while the worker encodes.
  std::string().swap(bytes);
  Task<std::string> encoding = encodeOffLoop(std::move(frame));
  co_return co_await std::move(encoding);
}

Task<std::optional<std::string>> pickChatPhoto(PhotoPathChooser choose) {
  std::optional<std::string> path = co_await choose();
  if (!path || path->empty()) co_return std::nullopt;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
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
  Task<std::string> preparing = prepareChatPhoto(std::move(bytes));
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
