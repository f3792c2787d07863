// Photos for the assistant chat: one picture file chosen by the user, refused over 20 MiB
// before it is read, decoded (first frame only) at most 1600 px on its longer side and
// re-encoded as a JPEG that aims at 500000 bytes. The chosen file itself is never sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/async/task.h"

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

// Decodes `bytes` at the decode size and encodes the frame off the main loop. Throws
// FormatFailure ("Empty photo", "Photo too large", or the decoder's failure).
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

// Chooses, checks the size (ChatApiException photoTooLarge over 20971520 bytes, before any
// read), reads and prepares.
Task<std::optional<std::string>> pickChatPhoto(PhotoPathChooser choose);

// The picker through the file chooser service registered on the view's window.
ChatPhotoPicker chatPhotoPickerProvider(Gtk::Widget& view);

}  // namespace vesk
