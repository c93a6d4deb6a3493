#include "reminder_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "minute_text.h"
#include "os/error.h"
#include "os/file.h"
#include "os/unique_fd.h"

namespace {

constexpr std::string_view fileName = "last-reminder-minute";

// "cannot ACTION PATH: REASON"
std::string failed(std::string_view action, const std::filesystem::path& path, int err) {
  return "reminder state: cannot " + std::string(action) + " " + path.string() + ": " +
         os::ErrnoText(err);
}

}  // namespace

std::optional<minuteStore> minuteStore::FromEnvironment() {
  for (const char* name : {"TALLYBIRD_STATE_DIRECTORY", "STATE_DIRECTORY"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string_view directories(value);
    // systemd lists one directory per StateDirectory= entry, separated by ":".
    return minuteStore(std::string(directories.substr(0, directories.find(':'))));
  }
  return std::nullopt;
}

minuteStore::minuteStore(std::filesystem::path directory)
    : directory_(std::move(directory)), file_(directory_ / fileName) {}

std::expected<std::optional<doneMinute>, std::string> minuteStore::load() const {
  auto text = os::FirstLine(file_.string());
  if (!text) {
    if (text.error() == ENOENT) return std::nullopt;
    return std::unexpected(failed("read", file_, text.error()));
  }
  // "YYYY-MM-DD HH:MM INSTANT"
  std::string_view line(*text);
  std::time_t instant = 0;
  bool wellFormed = line.size() > 17 && line[16] == ' ' && isMinuteText(line.substr(0, 16));
  if (wellFormed) {
    std::string_view number = line.substr(17);
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), instant);
    wellFormed = ec == std::errc() && end == number.data() + number.size();
  }
  if (!wellFormed) return std::unexpected("reminder state: " + file_.string() + " is malformed");
  return doneMinute{std::string(line.substr(0, 16)), instant};
}

std::expected<void, std::string> minuteStore::save(const doneMinute& done) const {
  std::filesystem::path temp = file_;
  temp += ".new";
  std::string line = done.text + " " + std::to_string(done.instant) + "\n";
  {
    os::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(failed("write", temp, errno));
    if (!os::WriteAll(fd.get(), line) || ::fsync(fd.get()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return std::unexpected(failed("write", temp, err));
    }
  }
  if (::rename(temp.c_str(), file_.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(failed("write", file_, err));
  }
  // The rename itself is durable only once the directory is.
  os::UniqueFd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return std::unexpected(failed("write", directory_, errno));
  return {};
}
