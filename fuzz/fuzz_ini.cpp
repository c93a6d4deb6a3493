// Arbitrary file bytes through the settings-file parser, then every key it may hold read back
// with its references expanded.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ini/ini.h"

namespace {

// What an expansion may grow a value to; a stored value itself is never longer than the file.
constexpr std::size_t expansionBound = 1024 * 1024;
// A few kilobytes can name hundreds of keys, each worth up to 99 passes over a megabyte.
constexpr std::size_t maxSections = 16;
constexpr std::size_t maxProbesPerSection = 32;

std::string_view trimAscii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The File has no listing of its keys, so every name the bytes could define or refer to is
// tried in the section it appears under: the text before a delimiter, a quoted key, a
// %(name)s reference. Keys of the default section are tried everywhere, as references are.
using Names = std::map<std::string, std::set<std::string>>;

Names candidates(std::string_view bytes) {
  Names names;
  std::string section(ini::DefaultSection);
  names[section];
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == bytes.npos ? bytes.size() : end + 1);
    std::string_view t = trimAscii(line);
    if (t.starts_with('[')) {
      if (std::size_t close = t.rfind(']'); close != t.npos && close > 1) {
        section = std::string(t.substr(1, close - 1));
        names[section];
      }
      continue;
    }
    std::set<std::string>& keys = names[section];
    if (!t.empty() && (t.front() == '"' || t.front() == '`')) {
      if (std::size_t close = t.find(t.front(), 1); close != t.npos) {
        keys.insert(std::string(t.substr(1, close - 1)));
      }
    }
    if (std::size_t delim = t.find_first_of("=:"); delim != t.npos) {
      keys.insert(std::string(trimAscii(t.substr(0, delim))));
    }
    for (std::size_t at = line.find("%("); at != line.npos; at = line.find("%(", at + 2)) {
      if (std::size_t close = line.find(')', at + 2); close != line.npos) {
        keys.insert(std::string(line.substr(at + 2, close - at - 2)));
      }
    }
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto file = ini::Parse(bytes);
  if (!file) {
    // A failure always says why: the text is what "Fail to read file: " is followed by.
    if (file.error().text().empty()) std::abort();
    return 0;
  }

  Names names = candidates(bytes);
  const std::set<std::string> defaults = names[std::string(ini::DefaultSection)];
  std::size_t sections = 0;
  for (const auto& [section, own] : names) {
    if (++sections > maxSections) break;
    std::set<std::string> keys = own;
    keys.insert(defaults.begin(), defaults.end());
    std::size_t probes = 0;
    for (const std::string& key : keys) {
      if (++probes > maxProbesPerSection) break;
      std::optional<std::string> value = file->Value(section, key);
      if (!value) continue;
      if (value->size() > std::max(size, expansionBound)) std::abort();
      // Reading is pure: the same key gives the same value again.
      if (value->size() < 4096 && file->Value(section, key) != value) std::abort();
      (void)ini::ParseBool(*value);
    }
  }
  return 0;
}
