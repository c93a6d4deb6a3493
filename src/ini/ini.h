#pragma once
// Reader of INI files: sections of key = value lines, comments, quoted and multi-line values,
// and %(name)s references between values.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "os/error.h"

namespace ini {

// Keys before the first header, and under a "[DEFAULT]" header, belong to this section.
inline constexpr std::string_view DefaultSection = "DEFAULT";

class File {
 public:
  // The value of `key` in `section` with its %(name)s references expanded, or nullopt when
  // the section or the key is absent. Names are case-sensitive.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;

 private:
  friend std::expected<File, os::Error> Parse(std::string_view bytes);
  using Keys = std::map<std::string, std::string, std::less<>>;
  std::map<std::string, Keys, std::less<>> sections_;
};

// Parses a whole file's bytes. On a syntax error returns the error; nothing of the file is used.
std::expected<File, os::Error> Parse(std::string_view bytes);

// Reads and parses the file at `path`. Errors: "open PATH: REASON",
// "BOM: read PATH: REASON" when the first read fails, and those of Parse.
std::expected<File, os::Error> Load(const std::string& path);

// The boolean words of a settings file: true for 1 t T y true TRUE True yes YES Yes on ON On,
// false for 0 f F n false FALSE False no NO No off OFF Off, nullopt for anything else.
std::optional<bool> ParseBool(std::string_view word);

}  // namespace ini
