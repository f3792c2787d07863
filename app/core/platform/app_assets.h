#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Reads one of the app's own data files by its path below the assets folder; nothing when it is
// missing, unreadable or implausibly large.
using AssetSource = std::function<std::optional<std::string>(std::string_view path)>;

// The installed assets folder: "assets" beside the folder that holds the app library, in the
// build tree as in the installed layout.
AssetSource appAssets();

// That folder, or nothing when the app library cannot be located.
std::optional<std::filesystem::path> appAssetsDir();

}  // namespace vesk
