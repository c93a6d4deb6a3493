/*
 * Checks how reminders are built and how their settings are loaded. The BuildAlert tests replace
 * the database with FakeDb, whose source() hands over a callback: BuildAlert first asks for the
 * tasks of a minute, then for the addresses of each user id in those rows, and sent() flattens the
 * reminders for comparison with body(). The LoadAlertSource tests drive the loader through the
 * process environment and temporary files. That environment is shared state and a load removes the
 * password from it, so setDatabaseEnvironment must run before each load.
 */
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
  // The key is the minute text exactly as the query binds it. A minute without an entry gives an
  // empty result, not an error.
  std::map<std::string, allResult> tasksByMinute;
  // The key is the user id exactly as asked, spaces included, so " 5" and "5" are different users
  // here.
  std::map<std::string, allResult> addressesByUser;
  // While set, each task query fails with a copy of this error, whatever tasksByMinute holds.
  std::optional<os::Error> taskFailure;
  // The one user id whose address query fails; other ids are still answered from the map.
  std::optional<std::string> failingUser;
  // The ids of all address queries in the order they came, repeats and the failing one included.
  std::vector<std::string> usersAsked;

  // The callback keeps a pointer to this object, so the FakeDb must outlive the source and
  // whatever runs its query. The db settings stay at their defaults because the queries go to the
  // callback instead.
  events_alerter::AlertSource source() {
    return {.db = {}, .siteUrl = "https://pm.example.org", .query = [this](std::string_view sql,
                                                                        const std::vector<std::string>& p) {
              return query(sql, p);
            }};
  }

  // Tells the two queries apart by their SQL text: "extra_fields_id = 10" marks the task query,
  // and anything else must be the address query. The text checks only record a failure and let the
  // query go on, so a test also shows what came of it.
  std::expected<allResult, os::Error> query(std::string_view sql,
                                            const std::vector<std::string>& params) {
    // Both queries bind a single value, the minute or the user id, and that value is the map key
    // below.
    EXPECT_EQ(params.size(), 1u);
    if (sql.find("extra_fields_id = 10") != std::string_view::npos) {
      EXPECT_NE(sql.find("JOIN tasks ON extra_fields_list.bind_id = tasks.id"), std::string_view::npos);
      if (taskFailure) return std::unexpected(*taskFailure);
      return tasksByMinute[params[0]];
    }
    EXPECT_NE(sql.find("extra_fields_id = 11 AND bind_id = ?"), std::string_view::npos) << sql;
    // Recorded before the failure check, so that a test can see a user was asked for even when the
    // answer is an error.
    usersAsked.push_back(params[0]);
    // An empty optional equals no string, so this branch is not taken unless a test names a user.
    if (failingUser == params[0]) return std::unexpected(os::Error("invalid connection"));
    return addressesByUser[params[0]];
  }
};

// The expected reminder text, byte for byte. The task id comes before the project id here, while a
// task row holds them the other way round: the row {minute, "7", "42", ...} gives
// tasks_id=42&projects_id=7.
std::string body(const std::string& value, const std::string& name, const std::string& tid,
                 const std::string& pid) {
  return "Вспомни! " + value + " время для важного!\nЗадача '" + name +
         "' ждет тебя, \nЛови ссыль:\nhttps://pm.example.org/index.php/tasksComments?tasks_id=" +
         tid + "&projects_id=" + pid;
}

// Reduces the reminders to (address, text) pairs in list order. A failed build is recorded as a
// test failure and gives an empty list, so the missing value is not read.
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
  // The cells are the minute, project id, task id, task name and the user ids joined by commas.
  db.tasksByMinute["2024-03-05 09:07"] = {{"2024-03-05 09:07", "7", "42", "Отчёт", "3,5"}};
  // Two addresses for one user: the expected list below holds the first only.
  db.addressesByUser["3"] = {{"three@example.org"}, {"second@example.org"}};
  // BuildAlert writes its trace to standard output; capturing it lets the test check the trace.
  testing::internal::CaptureStdout();
  auto alerts = events_alerter::BuildAlert(db.source(), "2024-03-05 09:07");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sent(alerts), (Sent{{"three@example.org", body("2024-03-05 09:07", "Отчёт", "42", "7")}}));
  // User 5 has no address and so gets no reminder, but is still asked for, after user 3.
  EXPECT_EQ(db.usersAsked, (std::vector<std::string>{"3", "5"}));
  // The query line, the dump, the row, the address, the list.
  EXPECT_NE(out.find("extra_fields_list.value = 2024-03-05 09:07\n"), std::string::npos) << out;
  EXPECT_NE(out.find("allResult{row{\"2024-03-05 09:07\", \"7\", \"42\", \"Отчёт\", \"3,5\"}}, <nil>\n"),
            std::string::npos) << out;
  // The pattern spans neighbouring lines, so it fixes their order and shows that nothing is
  // printed between the row, its address and the list. The second address would break it.
  EXPECT_NE(out.find("\n[2024-03-05 09:07 7 42 Отчёт 3,5]\nthree@example.org\n[{three@example.org "),
            std::string::npos) << out;
}

// The stored values, one with seconds and one with the day first, name the same minute in other
// words. BuildAlert must bind the text it was given unchanged, so neither is found.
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
  // No rows and no error is shown as allResult(nil), which is how a quiet minute looks in the
  // trace.
  EXPECT_NE(out.find("allResult(nil), <nil>\n"), std::string::npos) << out;
}

// "3, 5" splits into "3" and " 5", and the blank stays part of the id. "Null" is asked for like
// any other id and, having no address, yields nothing.
TEST(BuildAlert, UserIdsAreSplitAtCommasAndNotTrimmed) {
  FakeDb db;
  db.tasksByMinute["m"] = {{"m", "1", "10", "a", "3, 5"}, {"m", "1", "11", "b", "Null"},
                           {"m", "1", "12", "c", "5"}};
  db.addressesByUser[" 5"] = {{"spaced@example.org"}};
  db.addressesByUser["5"] = {{"five@example.org"}};
  testing::internal::CaptureStdout();
  auto alerts = events_alerter::BuildAlert(db.source(), "m");
  testing::internal::GetCapturedStdout();
  // The ids come in row order and, within a row, in the order of the text.
  EXPECT_EQ(db.usersAsked, (std::vector<std::string>{"3", " 5", "Null", "5"}));
  EXPECT_EQ(sent(alerts), (Sent{{"spaced@example.org", body("m", "a", "10", "1")},
                                {"five@example.org", body("m", "c", "12", "1")}}));
}

// Reminders are not merged by address: tasks 10 and 20 both name user 3, and each gives its own
// message, in row order.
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
  // The error carries a type and fields besides its text. The caller gets the text back, while the
  // dump is built from the type and the fields.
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
  // Without task rows there are no user ids, so no address query may follow.
  EXPECT_TRUE(db.usersAsked.empty());

  // A failed address query skips that user silently; the others still get theirs.
  FakeDb partly;
  // User 3 comes first and fails, so a reminder for user 4 proves that the loop went on.
  partly.tasksByMinute["m"] = {{"m", "1", "10", "a", "3,4"}};
  partly.failingUser = "3";
  partly.addressesByUser["4"] = {{"four@example.org"}};
  testing::internal::CaptureStdout();
  auto alerts = events_alerter::BuildAlert(partly.source(), "m");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sent(alerts), (Sent{{"four@example.org", body("m", "a", "10", "1")}}));
}

// Quotes and newlines in a cell are escaped, which keeps the dump on one line. A row with one
// empty cell is row{""}, distinct from no rows at all, allResult(nil). An error given only a text
// is shown under the name Error.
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
  // The optional variables are listed with nullopt so that they are removed: a value from the
  // calling shell or from an earlier case would otherwise leak into this one.
  std::map<std::string, std::optional<std::string>> values{
      {"TALLYBIRD_DB_HOST", "127.0.0.1:3307"},
      {"TALLYBIRD_DB_USER", "robot"},
      {"TALLYBIRD_DB_PASSWORD", "secret"},
      {"TALLYBIRD_DB_PASSWORD_FILE", std::nullopt},
      {"TALLYBIRD_DB_NAME", "pm"},
      {"TALLYBIRD_SITE_URL", "https://pm.example.org/"},
      {"TALLYBIRD_DB_TIMEOUT", std::nullopt},
      {"TALLYBIRD_DB_SERVER_PUBLIC_KEY", std::nullopt},
      {"TALLYBIRD_DB_TLS", std::nullopt},
      {"TALLYBIRD_DB_TLS_CA", std::nullopt}};
  // A change replaces the value of the same name, so each case needs to give only what differs.
  for (const auto& [name, value] : changes) values[name] = value;
  for (const auto& [name, value] : values) {
    // An empty string leaves the variable set but empty, which is not the same as removing it; the
    // tests rely on both. The 1 makes setenv replace an existing value.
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
    // Built the way the refusal quotes the value: 0 must be reported as got "0", with the quotes.
    std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
    SCOPED_TRACE(std::string(c.name) + " " + shown);
    setDatabaseEnvironment({{c.name, c.value}});
    auto source = events_alerter::LoadAlertSource();
    if (!c.want) {
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error().text(), std::string("reminders are off: ") + c.name +
                                           ": want whole seconds from 1 to 3600, got " + shown);
      // A refused load has no source to look at, so the checks below are for accepted values.
      continue;
    }
    ASSERT_TRUE(source) << source.error().text();
    EXPECT_EQ(static_cast<int>(source->db.timeout), *c.want);
    // The setting ends in a slash and the loaded address does not, so a path starting with a slash
    // can be appended without doubling it.
    EXPECT_EQ(source->siteUrl, "https://pm.example.org");
  }
  // Puts the plain settings back, so that the last case's value does not reach a later test in
  // this process.
  setDatabaseEnvironment();
}

// Each case loads once and compares either the password taken or the whole error. One missing
// setting reads "is not set"; several are named together, joined by commas, with "not set".
TEST(LoadAlertSource, SettingsThatCannotServeTurnRemindersOffWithTheReason) {
  TempDir temp("tallybird-alert-source");
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  // The first line ends in a carriage return and a newline, and the expected password, from-file,
  // has neither. The password variable is set to secret in that case too, so it also shows that
  // the file wins.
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
    // Needed for each case, not once: the load before it took the password out of the environment.
    setDatabaseEnvironment(c.changes);
    auto source = events_alerter::LoadAlertSource();
    // The leading "=" keeps a password apart from an error text, so one string comparison covers
    // both outcomes.
    std::string got = source ? "=" + source->db.pass : source.error().text();
    EXPECT_EQ(got, c.want);
    // Whatever came of it, a child started later finds no password in its environment.
    EXPECT_EQ(std::getenv("TALLYBIRD_DB_PASSWORD"), nullptr);
  }
}

// The loaded source runs its queries against the database it names: a host whose port does
// not read fails in the query itself, before anything is dialled.
TEST(LoadAlertSource, QueriesGoToTheLoadedDatabase) {
  // The port is not a number, yet the load below must succeed: the host is only checked for being
  // there, and its port is read when a query runs.
  setDatabaseEnvironment({{"TALLYBIRD_DB_HOST", "127.0.0.1:pm"}});
  auto source = events_alerter::LoadAlertSource();
  ASSERT_TRUE(source) << source.error().text();
  // Stops the test when the loader left the callback unset, since the next line calls it.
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

// A well-formed public key of another type, so it gets past the PEM reading and is refused for its
// type. The TLS test uses it as a PEM file that holds no certificate.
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
  // Text before and after the key must not be kept: the expected value is the bare PEM block.
  const std::string framed =
      temp.write("framed.pem", "the server's key:\n" + rsaPublicKey + "end\n");
  const std::string ec = temp.write("ec.pem", ecPublicKey);
  const std::string garbage = temp.write("garbage.pem", "-----BEGIN PUBLIC KEY-----\nnot base64\n");
  // The first 100 bytes hold the BEGIN line and the start of the base64 text, but no END line.
  const std::string cut = temp.write("cut.pem", rsaPublicKey.substr(0, 100));
  // A whole, valid key followed by 1,048,576 newlines, so that only the size can be the reason for
  // refusing it.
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
    // On success the kept key follows the "=", so a bare "=" means that no key is pinned.
    EXPECT_EQ(source ? "=" + source->db.serverKey : source.error().text(), c.want);
  }
  setDatabaseEnvironment();
}

namespace {

const std::string rootOne =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhjCCASugAwIBAgIUOZ7dLyAeiywWJyuqsyRwi42v4NEwCgYIKoZIzj0EAwIw\n"
    "GDEWMBQGA1UEAwwNdGVzdCByb290IG9uZTAeFw0yNjEyMjUwNzQyMjdaFw0yNjEy\n"
    "MjYwNzQyMjdaMBgxFjAUBgNVBAMMDXRlc3Qgcm9vdCBvbmUwWTATBgcqhkjOPQIB\n"
    "BggqhkjOPQMBBwNCAATQ1qo+V8AZ5ns8AuZzdP6a7aN1Psv/hfJact5nUVWYj3wF\n"
    "YBlh4ncjG0naKbq44gpDbQRANZ9CVdqIdq4mqixZo1MwUTAdBgNVHQ4EFgQUBMNI\n"
    "Lwjbw1gVtd1g1lSPSsAL5zQwHwYDVR0jBBgwFoAUBMNILwjbw1gVtd1g1lSPSsAL\n"
    "5zQwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEAtqG6AT5EZ4VK\n"
    "tabWlXGNd+SaE779z+qjg0G+g05CbDECIQCUx2h+p83LwxlITD6FTxwCuL8HO+Lf\n"
    "Gof7HXHz+gwtZA==\n"
    "-----END CERTIFICATE-----\n";

// Differs from rootOne, so that a bundle of both shows whether each is kept and in which order.
const std::string rootTwo =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhTCCASugAwIBAgIUA9rv7sOscZR4p4kQle6nklHS5mwwCgYIKoZIzj0EAwIw\n"
    "GDEWMBQGA1UEAwwNdGVzdCByb290IHR3bzAeFw0yNjEyMjUwNzQyMjdaFw0yNjEy\n"
    "MjYwNzQyMjdaMBgxFjAUBgNVBAMMDXRlc3Qgcm9vdCB0d28wWTATBgcqhkjOPQIB\n"
    "BggqhkjOPQMBBwNCAASuM7e+pmW5qEiV90oWNF0vBfP8o5IJSKrQ+OfqYEhFiBky\n"
    "dCPs7SOmUfmPa0D4S/n8Y9KCOiMZFfEuZEMosvOTo1MwUTAdBgNVHQ4EFgQUrd8Y\n"
    "M1y3sUFupe84dlC9iCKQ6YwwHwYDVR0jBBgwFoAUrd8YM1y3sUFupe84dlC9iCKQ\n"
    "6YwwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiANOIGep6l6UrXV\n"
    "cdHWuHugdEO5TMJyyMmPq/vc+hct1wIhANT7ZRMvwS3syLmAFTykjNf+Hit7VN6f\n"
    "Hb4MSHNgesVD\n"
    "-----END CERTIFICATE-----\n";

}  // namespace

// TLS is off unless asked for, and then verified against the roots of TALLYBIRD_DB_TLS_CA,
// read once at start-up: a value or a file that cannot serve turns reminders off with the
// reason, before any connection could go out unencrypted or unverified.
TEST(LoadAlertSource, TlsSettingsAreReadAtStartUp) {
  TempDir temp("tallybird-tls-ca");
  ASSERT_FALSE(temp.path().empty());
  const std::string& dir = temp.path();
  const std::string one = temp.write("one.pem", rootOne);
  // The expected value is the two certificates joined directly, so the lines before, between and
  // after them must be dropped.
  const std::string bundle =
      temp.write("bundle.pem", "# test roots\n" + rootOne + "between\n" + rootTwo + "end\n");
  const std::string key = temp.write("key.pem", ecPublicKey);
  // Whole roots stand before and after the broken block. The file must be refused as a whole, not
  // loaded with the roots that do read.
  const std::string garbage =
      temp.write("garbage.pem", rootOne + "-----BEGIN CERTIFICATE-----\nnot base64\n" + rootTwo);
  // Only the first 200 bytes of the second root, without its END line. The complete root before it
  // must not make the file acceptable.
  const std::string cut = temp.write("cut.pem", rootOne + rootTwo.substr(0, 200));
  const std::string empty = temp.write("empty.pem", "");
  // A valid root followed by 5,242,880 newlines, so that the size alone decides. This is five
  // times the padding used for the server key.
  const std::string huge = temp.write("huge.pem", rootOne + std::string(5 << 20, '\n'));
  const std::string off = "reminders are off: ";
  const std::optional<std::string> unset;
  struct Case {
    const char* name;
    std::optional<std::string> tls, ca;
    std::string want;  // the error, or "off" / "verify" and the roots kept
  } cases[] = {
      {"unset: off", unset, unset, "off "},
      {"empty counts as unset", "", unset, "off "},
      {"off", "off", unset, "off "},
      {"off leaves the roots file unread", "off", dir + "/gone.pem", "off "},
      {"verify on the system's roots", "verify", unset, "verify "},
      {"an empty roots file setting counts as unset", "verify", "", "verify "},
      {"verify on one root", "verify", one, "verify " + rootOne},
      {"every root of a bundle, in order", "verify", bundle, "verify " + rootOne + rootTwo},
      {"another word", "on", unset, off + "TALLYBIRD_DB_TLS: want off or verify, got \"on\""},
      {"a case of its own", "Verify", unset,
       off + "TALLYBIRD_DB_TLS: want off or verify, got \"Verify\""},
      {"a value that would write a line of its own", "verify\nx", unset,
       off + "TALLYBIRD_DB_TLS: want off or verify, got \"verify\\nx\""},
      {"roots file missing", "verify", dir + "/gone.pem",
       off + "TALLYBIRD_DB_TLS_CA: cannot read " + dir + "/gone.pem: no such file or directory"},
      {"roots file a directory", "verify", dir,
       off + "TALLYBIRD_DB_TLS_CA: cannot read " + dir + ": is a directory"},
      {"more than a roots file holds", "verify", huge,
       off + "TALLYBIRD_DB_TLS_CA: cannot read " + huge + ": file too large"},
      {"no certificate", "verify", key,
       off + "TALLYBIRD_DB_TLS_CA: " + key + " holds no PEM certificate"},
      {"an empty file", "verify", empty,
       off + "TALLYBIRD_DB_TLS_CA: " + empty + " holds no PEM certificate"},
      {"garbage between roots", "verify", garbage,
       off + "TALLYBIRD_DB_TLS_CA: " + garbage + " holds a PEM certificate that does not read"},
      {"a root cut short", "verify", cut,
       off + "TALLYBIRD_DB_TLS_CA: " + cut + " holds a PEM certificate that does not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDatabaseEnvironment({{"TALLYBIRD_DB_TLS", c.tls}, {"TALLYBIRD_DB_TLS_CA", c.ca}});
    auto source = events_alerter::LoadAlertSource();
    // Names the mode of a loaded source; after a failed load it is "off " but goes unused, as the
    // error text is compared instead. The trailing blank separates the mode from the roots, so
    // "verify " alone means verification with no roots of its own.
    std::string mode =
        source && source->db.tls == events_alerter::dbTls::verify ? "verify " : "off ";
    EXPECT_EQ(source ? mode + source->db.tlsCa : source.error().text(), c.want);
  }
  // Takes the last case's TLS settings out of the environment, which later tests in this process
  // share.
  setDatabaseEnvironment();
}
