// Named values carried with one request and never sent on the wire. Handlers read and set
// them, and copy them into any repeat they make.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::net {

// A typed name: the name and the type travel together, so a reader cannot ask for the
// wrong type by mistake.
template <class T>
struct OptionKey {
  std::string_view name;
};

class RequestOptions {
 public:
  template <class T>
  void set(OptionKey<T> key, T value) {
    values_[std::string(key.name)] = std::move(value);
  }

  // Null when absent or held with another type.
  template <class T>
  const T* find(OptionKey<T> key) const {
    auto it = values_.find(key.name);
    if (it == values_.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }

  template <class T>
  std::optional<T> get(OptionKey<T> key) const {
    if (const T* v = find(key)) return *v;
    return std::nullopt;
  }

  template <class T>
  T getOr(OptionKey<T> key, T fallback) const {
    if (const T* v = find(key)) return *v;
    return fallback;
  }

  bool has(std::string_view name) const { return values_.find(name) != values_.end(); }
  void erase(std::string_view name) {
    if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
  }
  size_t size() const { return values_.size(); }

 private:
  std::map<std::string, std::any, std::less<>> values_;
};

}  // namespace vesk::net
