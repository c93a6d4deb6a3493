/*
 * Finds the settings file from the program's invocation path and turns its default section into
 * the connection settings. The directory part of argv0 is made absolute against the working
 * directory, cleaned as text and joined with the file name; the INI file found there is then
 * loaded. A missing text key yields an empty string, while a file that fails to load ends the
 * process.
 */
#include "config.h"

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <vector>

#include "ini/ini.h"
#include "os/diag.h"

namespace {

// Lexical clean-up of an absolute path: no ".", "..", repeated or trailing slashes.
std::string cleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root has nothing to remove and is ignored: "/../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string clean;
  for (std::string_view part : parts) {
    clean += '/';
    clean += part;
  }
  return clean.empty() ? "/" : clean;
}

std::string joinPath(std::string_view dir, std::string_view file) {
  if (dir.empty()) return std::string(file);
  std::string path(dir);
  if (path.back() != '/') path += '/';
  path += file;
  return path;
}

std::string dirPart(std::string_view argv0) {
  std::size_t slash = argv0.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/prog" yields "/" and not an empty string, whose front() the
  // callers would read.
  return std::string(argv0.substr(0, slash + 1));
}

std::expected<std::string, os::Error> currentDir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(os::ErrnoError("getwd", errno));
    // ERANGE means the path did not fit, so the buffer doubles until it does.
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace

std::string cfgPath(std::string_view CfgFile, std::string_view argv0, std::string_view cwd) {
  std::string dir = dirPart(argv0);
  // With cwd "/srv", argv0 "bin/../prog" gives "bin/../", then "/srv/bin/../", which is cleaned to
  // "/srv".
  if (dir.front() != '/') dir = joinPath(cwd, dir);
  return joinPath(cleanAbsolute(dir), CfgFile);
}

cfgStruct cfgRead(std::string_view CfgFile, std::string_view argv0) {
  std::string path(CfgFile);
  // An absolute directory needs no working directory, which may be gone.
  auto cwd = dirPart(argv0).front() == '/' ? std::string("/") : currentDir();
  if (cwd) {
    path = cfgPath(CfgFile, argv0, *cwd);
  } else {
    // Without an absolute directory the file is taken relative to the working directory.
    os::WriteOut("fail to open dir: " + cwd.error().text());
  }

  auto file = ini::Load(path);
  if (!file) {
    os::WriteOut("Fail to read file: " + file.error().text());
    ::_exit(1);
  }
  auto text = [&](std::string_view key) {
    return file->Value(ini::DefaultSection, key).value_or("");
  };
  cfgStruct cfg;
  // A missing or unreadable value counts as false, which leaves TLS on.
  cfg.notls = ini::ParseBool(text("notls")).value_or(false);
  cfg.srv = text("server");
  cfg.usr = text("username");
  cfg.pwd = text("password");
  return cfg;
}
