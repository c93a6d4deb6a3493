// The reminder builder: due tasks of one minute, their users' chat addresses, the bodies.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "events_alerter/events_alerter.h"
#include "os/diag.h"
#include "os/quote.h"
#include "os/unique_fd.h"

namespace events_alerter {
namespace {

// Custom field 10 holds a task's reminder time, field 11 a user's chat address. The name is
// qualified: an unqualified "name" breaks as soon as the other table gains such a column.
constexpr std::string_view taskQuery =
    "SELECT extra_fields_list.value, tasks.projects_id AS pid, tasks.id AS tid, "
    "tasks.name AS tname, tasks.assigned_to AS users FROM extra_fields_list "
    "JOIN tasks ON extra_fields_list.bind_id = tasks.id "
    "WHERE extra_fields_list.extra_fields_id = 10 AND extra_fields_list.value = ?";
constexpr std::string_view addressQuery =
    "SELECT value FROM extra_fields_list WHERE extra_fields_id = 11 AND bind_id = ?";

std::string reminderBody(const std::string& siteUrl, const std::vector<std::string>& row) {
  const std::string& value = row[0];
  const std::string& pid = row[1];
  const std::string& tid = row[2];
  const std::string& tname = row[3];
  return "Вспомни! " + value + " время для важного!\nЗадача '" + tname +
         "' ждет тебя, \nЛови ссыль:\n" + siteUrl + "/index.php/tasksComments?tasks_id=" + tid +
         "&projects_id=" + pid;
}

std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    parts.push_back(text.substr(start, comma - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The first line of a file, without its line end; the error is the system's reason. A read
// that fails (a directory, an I/O error) is an error, never an empty password.
std::expected<std::string, std::string> firstLine(const std::string& path) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os::errnoText(errno));
  std::string text;
  char buf[4096];
  while (text.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os::errnoText(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  text.resize(std::min(text.find('\n'), text.size()));
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

void appendTo(std::string& out, const std::unique_ptr<MsgInt>& msg) {
  out += '{';
  out += msg->Remote();
  out += ' ';
  out += msg->Message();
  out += '}';
}

std::string DumpResult(const allResult& rows, const std::optional<os::Error>& error) {
  std::string out;
  if (rows.empty()) {
    out = "allResult(nil)";
  } else {
    out = "allResult{";
    for (std::size_t r = 0; r < rows.size(); ++r) {
      out += r ? ", row{" : "row{";
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        if (c) out += ", ";
        out += os::quote(rows[r][c]);
      }
      out += '}';
    }
    out += '}';
  }
  out += ", ";
  if (!error) {
    out += "<nil>";
  } else if (error->type().empty()) {
    out += "Error{" + os::quote(error->text()) + "}";
  } else {
    out += error->type() + "{";
    for (std::size_t i = 0; i < error->fields().size(); ++i) {
      const auto& [name, value] = error->fields()[i];
      out += (i ? ", " : "") + name + ":" + os::quote(value);
    }
    out += '}';
  }
  return out;
}

std::string MinuteText(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

std::expected<AlertSource, os::Error> LoadAlertSource() {
  // Children (uname) inherit the environment: the secret leaves it whatever comes of it. Its
  // bytes are overwritten first, since /proc/PID/environ shows the block the process began with.
  std::optional<std::string> password;
  if (char* value = std::getenv("TALLYBIRD_DB_PASSWORD")) {
    password = value;
    std::memset(value, 'x', std::strlen(value));
    ::unsetenv("TALLYBIRD_DB_PASSWORD");
  }
  auto host = environment("TALLYBIRD_DB_HOST");
  if (!host || host->empty()) {
    return std::unexpected(os::Error("reminders are off: TALLYBIRD_DB_HOST is not set"));
  }
  AlertSource source;
  source.db.host = *host;
  std::string missing;
  auto require = [&missing](const char* name, std::string& into) {
    if (auto value = environment(name); value && !value->empty()) {
      into = *value;
    } else {
      missing += missing.empty() ? name : std::string(", ") + name;
    }
  };
  require("TALLYBIRD_DB_USER", source.db.login);
  require("TALLYBIRD_DB_NAME", source.db.database);
  require("TALLYBIRD_SITE_URL", source.siteUrl);
  // The file is the better home for the secret: the environment of a process is easy to read.
  if (auto file = environment("TALLYBIRD_DB_PASSWORD_FILE")) {
    auto pass = firstLine(*file);
    if (!pass) {
      return std::unexpected(os::Error("reminders are off: TALLYBIRD_DB_PASSWORD_FILE: cannot read " +
                                       *file + ": " + pass.error()));
    }
    source.db.pass = std::move(*pass);
  } else if (password) {
    source.db.pass = std::move(*password);
  } else {
    missing += missing.empty() ? "" : ", ";
    missing += "TALLYBIRD_DB_PASSWORD or TALLYBIRD_DB_PASSWORD_FILE";
  }
  if (!missing.empty()) return std::unexpected(os::Error("reminders are off: " + missing + " not set"));
  if (auto timeout = environment("TALLYBIRD_DB_TIMEOUT")) {
    unsigned seconds = 0;
    auto [end, ec] = std::from_chars(timeout->data(), timeout->data() + timeout->size(), seconds);
    if (ec != std::errc() || end != timeout->data() + timeout->size() || seconds == 0 ||
        seconds > 3600) {
      return std::unexpected(os::Error("reminders are off: TALLYBIRD_DB_TIMEOUT: want whole "
                                       "seconds from 1 to 3600, got \"" + *timeout + "\""));
    }
    source.db.timeout = seconds;
  }
  while (source.siteUrl.ends_with('/')) source.siteUrl.pop_back();
  return source;
}

alertList BuildAlert(const AlertSource& source, std::string_view minute) {
  const DbRequester& db = source.db;
  Query query = source.query ? source.query : [&db](std::string_view sql,
                                                    const std::vector<std::string>& params) {
    return db.Requester(sql, params);
  };
  std::string minuteText(minute);
  os::diag(db.ReqPrepare({std::string(taskQuery), minuteText}));
  auto tasks = query(taskQuery, {minuteText});
  static const allResult none;
  os::diag(tasks ? DumpResult(*tasks, std::nullopt) : DumpResult(none, tasks.error()));

  alertList alerts;
  // No due task: the cycle ends at the dump, without a list line of its own.
  if (!tasks || tasks->empty()) return alerts;
  for (const std::vector<std::string>& row : *tasks) {
    os::diag(row);
    if (row.size() < 5) continue;
    std::string body = reminderBody(source.siteUrl, row);
    for (const std::string& user : splitAtCommas(row[4])) {
      auto address = query(addressQuery, {user});
      if (!address || address->empty() || address->front().empty()) continue;
      const std::string& remote = address->front().front();
      os::diag(remote);
      alerts.push_back(std::make_unique<MsgStr>(remote, body));
    }
  }
  os::diag(alerts);
  return alerts;
}

}  // namespace events_alerter
