// The lines written to GLib's log while a capture lives, of every domain and level (debug
// included); outside a capture they go on to GLib's own writer. GLib takes one writer per
// process, so every test that reads the log goes through this one.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace vesk::test {

struct LogLine {
  GLogLevelFlags level;
  std::string domain;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    static const bool installed = [] {
      g_log_set_writer_func(write, nullptr, nullptr);
      return true;
    }();
    (void)installed;
    debugWas_ = g_log_get_debug_enabled();
    g_log_set_debug_enabled(TRUE);
    current() = this;
  }
  ~LogCapture() {
    current() = nullptr;
    g_log_set_debug_enabled(debugWas_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines of one domain ("vesk-app": the app's own).
  std::vector<LogLine> of(const std::string& domain) const {
    std::vector<LogLine> out;
    for (const auto& line : lines)
      if (line.domain == domain) out.push_back(line);
    return out;
  }

  std::vector<LogLine> lines;

 private:
  static LogCapture*& current() {
    static LogCapture* capture = nullptr;
    return capture;
  }

  static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count,
                                gpointer) {
    LogCapture* capture = current();
    if (!capture) return g_log_writer_default(level, fields, count, nullptr);
    LogLine line{level, {}, {}};
    for (gsize i = 0; i < count; ++i) {
      const std::string key = fields[i].key;
      if (key != "GLIB_DOMAIN" && key != "MESSAGE") continue;
      std::string value = fields[i].length < 0
                              ? static_cast<const char*>(fields[i].value)
                              : std::string(static_cast<const char*>(fields[i].value),
                                            static_cast<size_t>(fields[i].length));
      (key == "MESSAGE" ? line.message : line.domain) = std::move(value);
    }
    capture->lines.push_back(std::move(line));
    return G_LOG_WRITER_HANDLED;
  }

  gboolean debugWas_ = FALSE;
};

}  // namespace vesk::test
