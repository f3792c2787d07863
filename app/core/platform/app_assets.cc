#include "core/platform/app_assets.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vesk {
namespace {

// The largest asset we ship is a few MiB; anything far larger is not ours.
constexpr std::uintmax_t kMaxAssetBytes = 64u << 20;

}  // namespace

std::optional<std::filesystem::path> appAssetsDir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&appAssets), &info) == 0 || !info.dli_fname) {
    return std::nullopt;
  }
  std::error_code ec;
  auto libDir = std::filesystem::canonical(info.dli_fname, ec).parent_path();
  if (ec) return std::nullopt;
  return libDir.parent_path() / "assets";
}

AssetSource appAssets() {
  return [](std::string_view path) -> std::optional<std::string> {
    // Paths are our own constants, but never let one climb out of the folder.
    std::filesystem::path rel(path);
    if (rel.is_absolute()) return std::nullopt;
    for (const auto& part : rel) {
      if (part == "..") return std::nullopt;
    }
    auto dir = appAssetsDir();
    if (!dir) return std::nullopt;
    std::error_code ec;
    auto file = *dir / rel;
    auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kMaxAssetBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
  };
}

}  // namespace vesk
