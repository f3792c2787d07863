// The desktop entry and the app icon as `cmake --install` lays them out: the entry is valid
// and names the icon by the application id, which the hicolor theme then holds.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vesk/deployment.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Installs the built tree into a fresh temporary prefix and judges the result from outside.
// Commands go through a helper that waits for the child and returns its exit status with its
// merged output, so a failed check can print what the tool said. The install must succeed before
// the entry is validated and read. The icons are then decoded at each listed size, and the prefix
// is removed at the end.
struct Outcome {
  int status = -1;
  std::string output;
};

Outcome run(const std::vector<std::string>& argv) {
  // The pointers borrow from argv and need the closing null that GLib takes as the end of the
  // list.
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* child =
      g_subprocess_newv(args.data(),
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                      G_SUBPROCESS_FLAGS_STDERR_MERGE),
                        &error);
  Outcome out;
  if (!child) {
    out.output = error ? error->message : "could not start";
    if (error) g_error_free(error);
    return out;
  }
  gchar* text = nullptr;
  g_subprocess_communicate_utf8(child, nullptr, nullptr, &text, nullptr, nullptr);
  out.output = text ? text : "";
  g_free(text);
  // Communicating has already waited for the exit, so the status can be read. A child ended by a
  // signal gives -1, as one that never started does.
  out.status = g_subprocess_get_if_exited(child) ? g_subprocess_get_exit_status(child) : -1;
  g_object_unref(child);
  return out;
}

TEST(DesktopEntry, InstallsAValidEntryAndTheIconUnderHicolor) {
  gchar* validator = g_find_program_in_path("desktop-file-validate");
  if (!validator) GTEST_SKIP() << "desktop-file-utils missing";
  g_free(validator);
  char* made = g_dir_make_tmp("vesk-install-XXXXXX", nullptr);
  ASSERT_NE(made, nullptr);
  const fs::path prefix = made;
  g_free(made);
  const std::string id(deployment::kAppId);

  const Outcome install =
      run({"cmake", "--install", VESK_TEST_BINARY_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(install.status, 0) << install.output;

  const fs::path entry = prefix / "share/applications" / (id + ".desktop");
  ASSERT_TRUE(fs::exists(entry));
  const Outcome validate = run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(validate.status, 0) << validate.output;
  // The validator can print warnings and still exit with 0, so silence is required as well.
  EXPECT_EQ(validate.output, "");
  std::ifstream in(entry);
  std::stringstream text;
  text << in.rdbuf();
  // The newlines on both sides make this match a whole line, not a longer icon name or another
  // key's ending.
  EXPECT_NE(text.str().find("\nIcon=" + id + "\n"), std::string::npos) << text.str();

  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    const fs::path icon = prefix / "share/icons/hicolor" / dim / "apps" / (id + ".png");
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
    ASSERT_NE(pixbuf, nullptr) << icon;
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    g_object_unref(pixbuf);
    // The tray item's own copy beside the app.
    EXPECT_TRUE(
        fs::exists(prefix / "lib/vesk-sarn/assets/icons/hicolor" / dim / "apps" / (id + ".png")));
  }
  std::error_code ec;
  fs::remove_all(prefix, ec);
}

}  // namespace
}  // namespace vesk
