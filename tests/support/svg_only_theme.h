// An icon theme of scalable icons only: the system theme's SVG files without their pixel
// renders, as many themes ship them. A symbol taken from such a theme needs the SVG loader and
// its library, so the tests and benches that check a screen draws without them build one.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vesk::testing {

inline constexpr const char* kSystemScalableIcons = "/usr/share/icons/Adwaita/scalable";

// Whether a process ("self", or a pid) has the SVG loader or the SVG library mapped.
inline bool svgLoaderMapped(const std::string& pid = "self") {
  std::ifstream maps("/proc/" + pid + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("librsvg") != std::string::npos ||
        line.find("pixbufloader-svg") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Makes the theme in `dir`, whose folder name is the theme's name; false when a step fails.
inline bool writeSvgOnlyTheme(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return false;
  std::filesystem::create_directory_symlink(kSystemScalableIcons, dir / "scalable", error);
  if (error) return false;
  std::ofstream index(dir / "index.theme");
  index << "[Icon Theme]\nName=SVG only\nInherits=hicolor\nDirectories=";
  const char* contexts[] = {"actions", "apps",      "categories", "devices", "emblems", "emotes",
                            "legacy",  "mimetypes", "places",     "status",  "ui"};
  for (const char* context : contexts) index << "scalable/" << context << ",";
  index << "\n";
  for (const char* context : contexts) {
    index << "\n[scalable/" << context << "]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n";
  }
  index.close();
  return !index.fail();
}

}  // namespace vesk::testing
