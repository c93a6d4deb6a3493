// Expansion of %(name)s references when a value is read.

#include <cstddef>

#include "ini/ini.h"

namespace ini {
namespace {

constexpr int maxPasses = 99;
// A value that names itself more than once doubles in every pass; past this size we keep the
// value as it stood before the pass that would cross it.
constexpr std::size_t maxExpandedSize = 1024 * 1024;

struct Reference {
  std::string text;  // "%(name)s"
  std::string name;
};

// The leftmost "%(" name ")s" with a non-empty name that holds no ")".
std::optional<Reference> leftmostReference(std::string_view value) {
  for (std::size_t open = value.find("%("); open != value.npos; open = value.find("%(", open + 1)) {
    std::size_t close = value.find(')', open + 2);
    if (close == value.npos) return std::nullopt;  // no later "%(" can be closed either
    if (close > open + 2 && close + 1 < value.size() && value[close + 1] == 's') {
      return Reference{std::string(value.substr(open, close + 2 - open)),
                       std::string(value.substr(open + 2, close - open - 2))};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> File::Value(std::string_view section, std::string_view key) const {
  auto own = sections_.find(section);
  if (own == sections_.end()) return std::nullopt;
  auto found = own->second.find(key);
  if (found == own->second.end()) return std::nullopt;
  std::string value = found->second;
  if (value.find('%') == value.npos) return value;

  auto defaults = sections_.find(DefaultSection);
  auto lookUp = [&](const std::string& name) -> const std::string* {
    // A key that names itself means the default section's key of that name.
    if (name != key) {
      if (auto it = own->second.find(name); it != own->second.end()) return &it->second;
    }
    if (defaults == sections_.end()) return nullptr;
    auto it = defaults->second.find(name);
    return it == defaults->second.end() ? nullptr : &it->second;
  };

  for (int pass = 0; pass < maxPasses; ++pass) {
    auto ref = leftmostReference(value);
    if (!ref) break;
    const std::string* stored = lookUp(ref->name);
    // A name defined nowhere stays as written, and so does everything after it.
    if (!stored) break;
    std::string next;
    std::size_t from = 0;
    for (std::size_t at = value.find(ref->text); at != value.npos;
         at = value.find(ref->text, from)) {
      next.append(value, from, at - from);
      next += *stored;
      from = at + ref->text.size();
      if (next.size() > maxExpandedSize) return value;
    }
    next.append(value, from);
    if (next.size() > maxExpandedSize) return value;
    value = std::move(next);
  }
  return value;
}

}  // namespace ini
