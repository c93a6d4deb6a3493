#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "events_alerter/events_alerter.h"
#include "temp_dir.h"

namespace {

using events_alerter::allResult;

// A database of two tables in memory: the due tasks by minute, the addresses by user id.
struct FakeDb {
  std::map<std::string, allResult> tasksByMinute;
  std::map<std::string, allResult> addressesByUser;
  std::optional<os::Error> taskFailure;
  std::optional<std::string> failingUser;
  std::vector<std::string> usersAsked;

  events_alerter::AlertSource source() {
    return {.db = {}, .siteUrl = "https://pm.example.org", .query = [this](std::string_view sql,
                                                                        const std::vector<std::string>& p) {
              return query(sql, p);
            }};
  }

  std::expected<allResult, os::Error> query(std::string_view sql,
                                            const std::vector<std::string>& params) {
    EXPECT_EQ(params.size(), 1u);
    if (sql.find("extra_fields_id = 10") != std::string_view::npos) {
      EXPECT_NE(sql.find("JOIN tasks ON extra_fields_list.bind_id = tasks.id"), std::string_view::npos);
      if (taskFailure) return std::unexpected(*taskFailure);
      return tasksByMinute[params[0]];
    }
    EXPECT_NE(sql.find("extra_fields_id = 11 AND bind_id = ?"), std::string_view::npos) << sql;
    usersAsked.push_back(params[0]);
    if (failingUser == params[0]) return std::unexpected(os::Error("invalid connection"));
    return addressesByUser[params[0]];
  }
};

std::string body(const std::string& value, const std::string& name, const std::string& tid,
                 const std::string& pid) {
  return "Вспомни! " + value + " время для важного!\nЗадача '" + name +
         "' ждет тебя, \nЛови ссыль:\nhttps://pm.example.org/index.php/tasksComments?tasks_id=" +
         tid + "&projects_id=" + pid;
}

std::vector<std::pair<std::string, std::string>> sent(
    const std::expected<events_alerter::AlertList, os::Error>& alerts) {
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_TRUE(alerts) << alerts.error().text();
  if (!alerts) return out;
  for (const auto& a : *alerts) out.emplace_back(a->Remote(), a->Message());
  return out;
}

using Sent = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(BuildAlert, DueTaskRemindsEachUserWithAnAddress) {
  FakeDb db;
  db.tasksByMinute["2024-03-05 09:07"] = {{"2024-03-05 09:07", "7", "42", "Отчёт", "3,5"}};
  db.addressesByUser["3"] = {{"three@example.org"}, {"second@example.org"}};
  testing::internal::CaptureStdout();
  auto alerts = events_alerter::BuildAlert(db.source(), "2024-03-05 09:07");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sent(alerts), (Sent{{"three@example.org", body("2024-03-05 09:07", "Отчёт", "42", "7")}}));
  EXPECT_EQ(db.usersAsked, (std::vector<std::string>{"3", "5"}));
  // The query line, the dump, the row, the address, the list.
  EXPECT_NE(out.find("extra_fields_list.value = 2024-03-05 09:07\n"), std::string::npos) << out;
  EXPECT_NE(out.find("allResult{row{\"2024-03-05 09:07\", \"7\", \"42\", \"Отчёт\", \"3,5\"}}, <nil>\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("\n[2024-03-05 09:07 7 42 Отчёт 3,5]\nthree@example.org\n[{three@example.org "),
            std::string::npos) << out;
}

TEST(BuildAlert, OnlyTheExactMinuteTextMatches) {
  FakeDb db;
  db.tasksByMinute["2024-03-05 09:07:00"] = {{"2024-03-05 09:07:00", "7", "42", "a", "3"}};
  db.tasksByMinute["05.03.2024 09:07"] = {{"05.03.2024 09:07", "7", "43", "b", "3"}};
  db.addressesByUser["3"] = {{"three@example.org"}};
  testing::internal::CaptureStdout();
  auto alerts = events_alerter::BuildAlert(db.source(), "2024-03-05 09:07");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(alerts) << alerts.error().text();
  EXPECT_TRUE(alerts->empty());
  EXPECT_NE(out.find("allResult(nil), <nil>\n"), std::string::npos) << out;
}

TEST(BuildAlert, UserIdsAreSplitAtCommasAndNotTrimmed) {
  FakeDb db;
  db.tasksByMinute["m"] = {{"m", "1", "10", "a", "3, 5"}, {"m", "1", "11", "b", "Null"},
                           {"m", "1", "12", "c", "5"}};
  db.addressesByUser[" 5"] = {{"spaced@example.org"}};
  db.addressesByUser["5"] = {{"five@example.org"}};
  testing::internal::CaptureStdout();
  auto alerts = events_alerter::BuildAlert(db.source(), "m");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(db.usersAsked, (std::vector<std::string>{"3", " 5", "Null", "5"}));
  EXPECT_EQ(sent(alerts), (Sent{{"spaced@example.org", body("m", "a", "10", "1")},
                                {"five@example.org", body("m", "c", "12", "1")}}));
}

TEST(BuildAlert, TwoTasksForOneUserAreTwoReminders) {
  FakeDb db;
  db.tasksByMinute["m"] = {{"m", "1", "10", "a", "3"}, {"m", "2", "20", "b", "3"}};
  db.addressesByUser["3"] = {{"three@example.org"}};
  testing::internal::CaptureStdout();
  auto alerts = events_alerter::BuildAlert(db.source(), "m");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sent(alerts), (Sent{{"three@example.org", body("m", "a", "10", "1")},
                                {"three@example.org", body("m", "b", "20", "2")}}));
}

TEST(BuildAlert, FailuresYieldNoReminderButTheDumpShowsThem) {
  FakeDb db;
  db.taskFailure = os::Error("Error 1146: Table 'pm.tasks' doesn't exist", "MySQLError",
                             {{"Number", "1146"}, {"Message", "Table 'pm.tasks' doesn't exist"}});
  testing::internal::CaptureStdout();
  auto failed = events_alerter::BuildAlert(db.source(), "m");
  ASSERT_FALSE(failed) << "a failed task query must show, so that its minute is tried again";
  EXPECT_EQ(failed.error().text(), "Error 1146: Table 'pm.tasks' doesn't exist");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\nallResult(nil), MySQLError{Number:\"1146\", Message:\"Table 'pm.tasks' "
                     "doesn't exist\"}\n"),
            std::string::npos) << out;
  EXPECT_TRUE(db.usersAsked.empty());

  // A failed address query skips that user silently; the others still get theirs.
  FakeDb partly;
  partly.tasksByMinute["m"] = {{"m", "1", "10", "a", "3,4"}};
  partly.failingUser = "3";
  partly.addressesByUser["4"] = {{"four@example.org"}};
  testing::internal::CaptureStdout();
  auto alerts = events_alerter::BuildAlert(partly.source(), "m");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sent(alerts), (Sent{{"four@example.org", body("m", "a", "10", "1")}}));
}

TEST(DumpResult, QuotesCellsAndShowsPlainErrors) {
  EXPECT_EQ(events_alerter::DumpResult({{"a\"b", "line\nfeed"}, {""}}, std::nullopt),
            "allResult{row{\"a\\\"b\", \"line\\nfeed\"}, row{\"\"}}, <nil>");
  EXPECT_EQ(events_alerter::DumpResult({}, os::Error("invalid connection")),
            "allResult(nil), Error{\"invalid connection\"}");
}

namespace {

// A complete set of database settings in the environment, with `changes` on top (nullopt
// removes a variable).
void setDatabaseEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes = {}) {
  std::map<std::string, std::optional<std::string>> values{
      {"TALLYBIRD_DB_HOST", "127.0.0.1:3307"},
      {"TALLYBIRD_DB_USER", "robot"},
      {"TALLYBIRD_DB_PASSWORD", "secret"},
      {"TALLYBIRD_DB_PASSWORD_FILE", std::nullopt},
      {"TALLYBIRD_DB_NAME", "pm"},
      {"TALLYBIRD_SITE_URL", "https://pm.example.org/"},
      {"TALLYBIRD_DB_TIMEOUT", std::nullopt},
      {"TALLYBIRD_DB_SERVER_PUBLIC_KEY", std::nullopt}};
  for (const auto& [name, value] : changes) values[name] = value;
  for (const auto& [name, value] : values) {
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
}

}  // namespace

// The optional timeout: unset or empty is the default, anything but digits within the bounds
// turns reminders off, naming the value.
TEST(LoadAlertSource, TakesTheTimeoutInWholeSecondsWithinItsBounds) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<int> want;  // nullopt: refused
  } cases[] = {
      {"TALLYBIRD_DB_TIMEOUT", std::nullopt, 30},
      {"TALLYBIRD_DB_TIMEOUT", "", 30},
      {"TALLYBIRD_DB_TIMEOUT", "5", 5},
      {"TALLYBIRD_DB_TIMEOUT", "3600", 3600},
      {"TALLYBIRD_DB_TIMEOUT", "0", std::nullopt},
      {"TALLYBIRD_DB_TIMEOUT", "3601", std::nullopt},
      {"TALLYBIRD_DB_TIMEOUT", "5s", std::nullopt},
      {"TALLYBIRD_DB_TIMEOUT", "-1", std::nullopt},
      {"TALLYBIRD_DB_TIMEOUT", " 5", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
    SCOPED_TRACE(std::string(c.name) + " " + shown);
    setDatabaseEnvironment({{c.name, c.value}});
    auto source = events_alerter::LoadAlertSource();
    if (!c.want) {
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error().text(), std::string("reminders are off: ") + c.name +
                                           ": want whole seconds from 1 to 3600, got " + shown);
      continue;
    }
    ASSERT_TRUE(source) << source.error().text();
    EXPECT_EQ(static_cast<int>(source->db.timeout), *c.want);
    EXPECT_EQ(source->siteUrl, "https://pm.example.org");
  }
  setDatabaseEnvironment();
}

TEST(LoadAlertSource, SettingsThatCannotServeTurnRemindersOffWithTheReason) {
  TempDir temp("tallybird-alert-source");
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  const std::string file = temp.write("db-password", "from-file\r\nsecond line\n");
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> changes;
    std::string want;  // the error, or "=" and the password taken
  } cases[] = {
      {"password from the variable", {}, "=secret"},
      {"password from the file's first line", {{"TALLYBIRD_DB_PASSWORD_FILE", file}}, "=from-file"},
      {"an empty password file setting counts as unset", {{"TALLYBIRD_DB_PASSWORD_FILE", ""}},
       "=secret"},
      {"an empty password file setting and no password",
       {{"TALLYBIRD_DB_PASSWORD_FILE", ""}, {"TALLYBIRD_DB_PASSWORD", std::nullopt}},
       "reminders are off: TALLYBIRD_DB_PASSWORD or TALLYBIRD_DB_PASSWORD_FILE not set"},
      {"empty host", {{"TALLYBIRD_DB_HOST", ""}},
       "reminders are off: TALLYBIRD_DB_HOST is not set"},
      {"empty user and name", {{"TALLYBIRD_DB_USER", ""}, {"TALLYBIRD_DB_NAME", ""}},
       "reminders are off: TALLYBIRD_DB_USER, TALLYBIRD_DB_NAME not set"},
      {"password file is a directory", {{"TALLYBIRD_DB_PASSWORD_FILE", dir}},
       "reminders are off: TALLYBIRD_DB_PASSWORD_FILE: cannot read " + dir + ": is a directory"},
      {"password file is missing", {{"TALLYBIRD_DB_PASSWORD_FILE", file + ".gone"}},
       "reminders are off: TALLYBIRD_DB_PASSWORD_FILE: cannot read " + file +
           ".gone: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDatabaseEnvironment(c.changes);
    auto source = events_alerter::LoadAlertSource();
    std::string got = source ? "=" + source->db.pass : source.error().text();
    EXPECT_EQ(got, c.want);
    // Whatever came of it, a child started later finds no password in its environment.
    EXPECT_EQ(std::getenv("TALLYBIRD_DB_PASSWORD"), nullptr);
  }
}

// The loaded source runs its queries against the database it names: a host whose port does
// not read fails in the query itself, before anything is dialled.
TEST(LoadAlertSource, QueriesGoToTheLoadedDatabase) {
  setDatabaseEnvironment({{"TALLYBIRD_DB_HOST", "127.0.0.1:pm"}});
  auto source = events_alerter::LoadAlertSource();
  ASSERT_TRUE(source) << source.error().text();
  ASSERT_TRUE(source->query) << "no query set";
  auto rows = source->query("SELECT 1", {});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "dial tcp 127.0.0.1:pm: unknown port");
  EXPECT_EQ(rows.error().type(), "OpError");
}

namespace {

const std::string rsaPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCvgL+zRJkHx9A/A3kVkiOQiWCo\n"
    "d+0LupvX5BP4EN09d+g5FRtLKM7ALlC/XcBGgqrLVXpPjVmAw2/fvZPc0s6sRxsd\n"
    "sRN8SGBoeVgdDXM+W+99vPjKmZIQqF45uu0KNiPZci7Ov47kpt99lTEBqkVALzjN\n"
    "crASS7l5DSE9j/38cwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

const std::string ecPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEcIhxwuIXnKMFJ/PJhX97S/+qTpKn\n"
    "Yvm588/O3Z9HsUai0H++yxqrxocIQ0Pdihq7klfHVrwRI+ixdU28BuvHkQ==\n"
    "-----END PUBLIC KEY-----\n";

}  // namespace

// The pinned key is read and checked once, at start-up: what cannot serve as the server's
// RSA key turns reminders off, naming the file and why, before a login could fall back to
// the server's own key.
TEST(LoadAlertSource, PinnedServerKeyIsReadAtStartUp) {
  TempDir temp("tallybird-server-key");
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  const std::string rsa = temp.write("rsa.pem", rsaPublicKey);
  const std::string framed =
      temp.write("framed.pem", "the server's key:\n" + rsaPublicKey + "end\n");
  const std::string ec = temp.write("ec.pem", ecPublicKey);
  const std::string garbage = temp.write("garbage.pem", "-----BEGIN PUBLIC KEY-----\nnot base64\n");
  const std::string cut = temp.write("cut.pem", rsaPublicKey.substr(0, 100));
  const std::string huge = temp.write("huge.pem", rsaPublicKey + std::string(1 << 20, '\n'));
  const std::string off = "reminders are off: TALLYBIRD_DB_SERVER_PUBLIC_KEY: ";
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string want;  // the error, or "=" and the key kept
  } cases[] = {
      {"unset: the server's key is fetched", std::nullopt, "="},
      {"empty counts as unset", "", "="},
      {"an RSA public key", rsa, "=" + rsaPublicKey},
      {"the key among other text", framed, "=" + rsaPublicKey},
      {"missing", dir + "/gone.pem",
       off + "cannot read " + dir + "/gone.pem: no such file or directory"},
      {"a directory", dir, off + "cannot read " + dir + ": is a directory"},
      {"more than a key file holds", huge, off + "cannot read " + huge + ": file too large"},
      {"garbage in PEM armour", garbage, off + garbage + " holds no PEM public key"},
      {"a key cut short", cut, off + cut + " holds no PEM public key"},
      {"not RSA", ec, off + ec + " holds a public key of type EC, not RSA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDatabaseEnvironment({{"TALLYBIRD_DB_SERVER_PUBLIC_KEY", c.path}});
    auto source = events_alerter::LoadAlertSource();
    EXPECT_EQ(source ? "=" + source->db.serverKey : source.error().text(), c.want);
  }
  setDatabaseEnvironment();
}
