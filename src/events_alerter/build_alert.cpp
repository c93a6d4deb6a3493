// The reminder builder: due tasks of one minute, their users' chat addresses, the bodies.

#include <cassert>

#include "events_alerter/events_alerter.h"
#include "os/diag.h"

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

}  // namespace

std::expected<AlertList, os::Error> BuildAlert(const AlertSource& source,
                                               std::string_view minute) {
  assert(source.query);
  const Query& query = source.query;
  std::string minuteText(minute);
  os::Diag(source.db.ReqPrepare({std::string(taskQuery), minuteText}));
  auto tasks = query(taskQuery, {minuteText});
  static const allResult none;
  os::Diag(tasks ? DumpResult(*tasks, std::nullopt) : DumpResult(none, tasks.error()));

  if (!tasks) return std::unexpected(tasks.error());
  AlertList alerts;
  // No due task: the cycle ends at the dump, without a list line of its own.
  if (tasks->empty()) return alerts;
  for (const std::vector<std::string>& row : *tasks) {
    os::Diag(row);
    if (row.size() < 5) continue;
    std::string body = reminderBody(source.siteUrl, row);
    for (const std::string& user : splitAtCommas(row[4])) {
      auto address = query(addressQuery, {user});
      if (!address || address->empty() || address->front().empty()) continue;
      const std::string& remote = address->front().front();
      os::Diag(remote);
      alerts.push_back(std::make_unique<MsgStr>(remote, body));
    }
  }
  os::Diag(alerts);
  return alerts;
}

}  // namespace events_alerter
