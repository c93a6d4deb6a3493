// Reading a file's bytes into sections of stored (unexpanded) values.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <initializer_list>
#include <vector>

#include "ini/ini.h"
#include "os/unique_fd.h"

namespace ini {
namespace {

using std::string_view;
// The same types as File's own, which helpers outside the class can't name.
using Keys = std::map<std::string, std::string, std::less<>>;
using Sections = std::map<std::string, Keys, std::less<>>;

constexpr string_view byteOrderMark = "\xEF\xBB\xBF";

// The characters of Unicode's White_Space property beyond ASCII, in UTF-8. Trimming them
// (and \t..\r) is what makes the CR of a CR LF line end vanish.
constexpr std::array<string_view, 19> wideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white-space character that `text` starts with, or 0.
size_t spaceAtStart(string_view text) {
  if (text.empty()) return 0;
  if (asciiSpace(text.front())) return 1;
  for (string_view space : wideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// Byte length of the white-space character that `text` ends with, or 0. UTF-8 lead bytes never
// occur inside a character, so matching a suffix can't split one.
size_t spaceAtEnd(string_view text) {
  if (text.empty()) return 0;
  if (asciiSpace(text.back())) return 1;
  for (string_view space : wideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

string_view trimLeft(string_view text) {
  while (size_t n = spaceAtStart(text)) text.remove_prefix(n);
  return text;
}

string_view trimRight(string_view text) {
  while (size_t n = spaceAtEnd(text)) text.remove_suffix(n);
  return text;
}

string_view trim(string_view text) { return trimRight(trimLeft(text)); }

std::unexpected<os::Error> fail(string_view text, string_view detail = {}) {
  std::string message(text);
  message += detail;
  return std::unexpected(os::Error(std::move(message)));
}

// The lines of the file, each with its line feed when it has one: error texts quote a line
// through its line break, and multi-line values keep the breaks.
std::vector<string_view> splitLines(string_view bytes) {
  std::vector<string_view> lines;
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    size_t length = end == string_view::npos ? bytes.size() : end + 1;
    lines.push_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return lines;
}

struct KeyLine {
  string_view key;
  string_view rest;  // everything after the delimiter, line feed included
};

class Parser {
 public:
  explicit Parser(string_view bytes) : lines_(splitLines(bytes)) {}

  std::expected<Sections, os::Error> run() {
    Sections sections;
    Keys* keys = &sections[std::string(DefaultSection)];
    while (next_ < lines_.size()) {
      // Lines here start at their first non-blank character and keep their line feed.
      string_view line = trimLeft(lines_[next_++]);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      if (line.front() == '[') {
        auto name = sectionName(line);
        if (!name) return std::unexpected(name.error());
        keys = &sections[std::string(*name)];
        continue;
      }
      auto keyLine = splitKeyLine(line);
      if (!keyLine) return std::unexpected(keyLine.error());
      auto value = readValue(keyLine->rest);
      if (!value) return std::unexpected(value.error());
      keys->insert_or_assign(std::string(keyLine->key), std::move(*value));
    }
    return sections;
  }

 private:
  static std::expected<string_view, os::Error> sectionName(string_view line) {
    size_t close = line.rfind(']');
    if (close == string_view::npos) return fail("unclosed section: ", line);
    if (close == 1) return fail("error creating new section: empty section name");
    return line.substr(1, close - 1);
  }

  static std::expected<KeyLine, os::Error> splitKeyLine(string_view line) {
    KeyLine parts;
    size_t delimiter;
    if (char quote = line.front(); quote == '"' || quote == '`') {
      // A quoted key is taken as written between its marks, delimiters and spaces included.
      size_t close = line.find(quote, 1);
      if (close == string_view::npos) return fail("missing closing key quote: ", line);
      delimiter = line.find_first_of("=:", close + 1);
      parts.key = line.substr(1, close - 1);
    } else {
      delimiter = line.find_first_of("=:");
      parts.key = trim(line.substr(0, delimiter));
    }
    if (delimiter == string_view::npos) return fail("key-value delimiter not found: ", line);
    if (parts.key.empty()) return fail("error creating new key: empty key name");
    parts.rest = line.substr(delimiter + 1);
    return parts;
  }

  std::expected<std::string, os::Error> readValue(string_view rest) {
    string_view value = trimLeft(rest);
    for (string_view mark : {string_view("`"), string_view("\"\"\"")}) {
      if (value.starts_with(mark)) return readVerbatim(value, mark);
    }
    value = trim(value);
    if (value.ends_with('\\')) return readContinued(value);
    if (size_t comment = value.find_first_of("#;"); comment != string_view::npos) {
      value = trimRight(value.substr(0, comment));
    }
    return std::string(unquote(value));
  }

  // `value` starts with `mark` and runs to the last mark on its line, or else over the
  // following lines, breaks included, to the last mark on the first line that has one.
  std::expected<std::string, os::Error> readVerbatim(string_view value, string_view mark) {
    string_view body = value.substr(mark.size());
    if (size_t end = body.rfind(mark); end != string_view::npos) {
      return std::string(body.substr(0, end));
    }
    std::string joined(body);
    while (next_ < lines_.size()) {
      string_view line = lines_[next_++];
      if (size_t end = line.rfind(mark); end != string_view::npos) {
        joined += line.substr(0, end);
        return joined;
      }
      joined += line;
    }
    // Both lines are quoted whole, each with its line feed when it has one.
    std::string text = "missing closing key quote from '";
    text += value;
    text += "' to '";
    text += lines_.back();
    text += "'";
    return fail(text);
  }

  // A trimmed value ending in a backslash takes in the next line, trimmed, and is then used as
  // joined. A backslash on the file's last line is dropped and continues into nothing.
  std::string readContinued(string_view value) {
    std::string joined(value);
    while (joined.ends_with('\\')) {
      joined.pop_back();
      if (next_ == lines_.size()) break;
      joined += trim(lines_[next_++]);
    }
    return joined;
  }

  static string_view unquote(string_view value) {
    if (value.size() < 2) return value;
    for (char quote : {'\'', '"'}) {
      string_view inside = value.substr(1, value.size() - 2);
      if (value.front() == quote && value.back() == quote && inside.find(quote) == inside.npos) {
        return inside;
      }
    }
    return value;
  }

  std::vector<string_view> lines_;
  size_t next_ = 0;  // the next line to read; multi-line values move it on
};

}  // namespace

std::expected<File, os::Error> Parse(std::string_view bytes) {
  if (bytes.starts_with(byteOrderMark)) bytes.remove_prefix(byteOrderMark.size());
  auto sections = Parser(bytes).run();
  if (!sections) return std::unexpected(sections.error());
  File file;
  file.sections_ = std::move(*sections);
  return file;
}

std::expected<File, os::Error> Load(const std::string& path) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os::ErrnoError("open " + path, errno));
  std::string bytes;
  std::array<char, 64 * 1024> buffer;
  // The first read is the one that looks for the byte-order mark, and its failure says so.
  for (bool first = true;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      return std::unexpected(os::ErrnoError((first ? "BOM: read " : "read ") + path, err));
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(n));
    first = false;
  }
  return Parse(bytes);
}

std::optional<bool> ParseBool(std::string_view word) {
  static constexpr string_view trueWords[] = {"1",   "t",   "T",   "y",  "true", "TRUE", "True",
                                              "yes", "YES", "Yes", "on", "ON",   "On"};
  static constexpr string_view falseWords[] = {"0",  "f",  "F",  "n",   "false", "FALSE", "False",
                                               "no", "NO", "No", "off", "OFF",   "Off"};
  for (string_view w : trueWords) {
    if (word == w) return true;
  }
  for (string_view w : falseWords) {
    if (word == w) return false;
  }
  return std::nullopt;
}

}  // namespace ini
