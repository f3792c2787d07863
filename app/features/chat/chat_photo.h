// Photos for the assistant chat: one picture file chosen by the user, refused over 20 MiB
// before it is read, decoded (first frame only) at most 1600 px on its longer side and
// re-encoded as a JPEG that aims at 500000 bytes. The chosen file itself is never sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "core/model/failures.h"

namespace Gtk {
class Widget;
}

namespace vesk {

// The decoded picture handed to the encoding worker: tightly packed RGBA rows.
struct RgbaFrame {
  int width = 0;
  int height = 0;
  std::string rgba;
};

// The decode size of a w x h picture: the longer side at most 1600 px, the aspect kept, each
// side rounded half away from zero and at least 1 px.
std::pair<int, int> chatPhotoDecodeSize(int width, int height);

// A picture whose header announces far more pixels than the upload can keep: refused before
// the decoder allocates anything.
struct PhotoDimensionsFailure : FormatFailure {
  PhotoDimensionsFailure() : FormatFailure("Photo dimensions too large") {}
};

// Decodes `bytes` at the decode size and encodes the frame, both off the main loop. Throws
// PhotoDimensionsFailure, or FormatFailure ("Empty photo", "Photo too large", or the
// decoder's failure).
Task<std::string> prepareChatPhoto(std::string bytes);

// One JPEG quality step: the encoder the ladder uses (the real one, or a test's).
using JpegEncoder = std::function<std::string(const RgbaFrame& frame, int quality)>;
// gdk-pixbuf's JPEG writer; throws FormatFailure when it refuses.
std::string encodeJpegWithPixbuf(const RgbaFrame& frame, int quality);
// The quality ladder: 85, 74, 63, 52 until one result is at most 500000 bytes, else the
// half-size picture at 70 when that is at most 20971520 bytes. Runs on the worker.
std::string encodeChatJpeg(const RgbaFrame& frame,
                           const JpegEncoder& encode = encodeJpegWithPixbuf);

// Yields the path of the chosen picture, or none when the user chose nothing.
using PhotoPathChooser = std::function<Task<std::optional<std::string>>()>;
// Yields the JPEG bytes of the chosen picture, or none when the user chose nothing.
using ChatPhotoPicker = std::function<Task<std::optional<std::string>>()>;

// Reads a chosen picture file whole; runs on the worker. A file over 20971520 bytes fails with
// ChatApiException photoTooLarge before it is read.
using PhotoFileReader = std::function<std::string(const std::string& path)>;
std::string readChatPhotoFile(const std::string& path);

// Chooses on the main loop; reads and prepares on the worker. The result comes back on the
// main loop.
Task<std::optional<std::string>> pickChatPhoto(PhotoPathChooser choose,
                                               PhotoFileReader read = readChatPhotoFile);

// The picker through the file chooser service registered on the view's window.
ChatPhotoPicker chatPhotoPickerProvider(Gtk::Widget& view);

}  // namespace vesk
