// Precompiled for the app library and its tests only.
#pragma once

#include <gtkmm.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
