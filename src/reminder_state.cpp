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
// The longest line the file holds: a minute text, a space and an instant of 20 characters.
constexpr std::size_t maxLine = 16 + 1 + 20 + 1;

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

std::expected<void, std::string> minuteStore::checkDirectory() const {
  struct stat st {};
  if (::stat(directory_.c_str(), &st) != 0) return std::unexpected(failed("use", directory_, errno));
  std::string refused;
  if (!S_ISDIR(st.st_mode)) {
    refused = "it is not a directory";
  } else if (st.st_uid != ::geteuid()) {
    refused = "it belongs to another user";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    // Whoever else can write there can plant a link or a file of their own for us to write.
    refused = "others can write to it";
  }
  if (refused.empty()) return {};
  return std::unexpected("reminder state: refusing " + directory_.string() + ": " + refused);
}

std::expected<std::optional<doneMinute>, std::string> minuteStore::load() const {
  // No link followed, no wait on a FIFO, and no more read than a line can hold.
  os::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(failed("read", file_, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(failed("read", file_, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected("reminder state: cannot read " + file_.string() + ": not a regular file");
  }
  char buf[maxLine + 1];
  std::size_t size = 0;
  while (size < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + size, sizeof buf - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failed("read", file_, errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  // "YYYY-MM-DD HH:MM INSTANT\n"
  std::string_view line(buf, size);
  bool wellFormed = size <= maxLine && line.ends_with('\n');
  line.remove_suffix(wellFormed ? 1 : 0);
  std::time_t instant = 0;
  wellFormed = wellFormed && line.size() > 17 && line[16] == ' ' && isMinuteText(line.substr(0, 16));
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
    // Made afresh: a file or a link already there is never written through, only removed.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    os::UniqueFd fd(::open(temp.c_str(), flags, 0600));
    if (!fd && errno == EEXIST && ::unlink(temp.c_str()) == 0) fd.reset(::open(temp.c_str(), flags, 0600));
    if (!fd) return std::unexpected(failed("write", temp, errno));
    if (::fchmod(fd.get(), 0600) != 0 || !os::WriteAll(fd.get(), line) || ::fsync(fd.get()) != 0) {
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
