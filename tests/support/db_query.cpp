// db_query QUERY [PARAM...]: one Requester call for the database tests.
// The settings are read as the robot reads them (LoadAlertSource; TALLYBIRD_SITE_URL may be
// left out). With DB_QUERY_PAUSE set, the line "db_query: settings loaded" goes to standard
// error once they are read, and the call waits for the end of standard input. On success each
// row is one line, a JSON array of the cells as lower-case hex of their bytes (so any byte
// survives), exit status 0. On failure, of the settings or of the call, one line
// {"error": TEXT, "type": TYPE, "fields": [[NAME, VALUE], ...]}, exit status 1.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "events_alerter/events_alerter.h"

namespace {

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A JSON string; bytes outside ASCII pass unchanged (the texts are UTF-8).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void print(const std::string& line) {
  std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stdout);
}

// Prints the failure line of `e`; returns the exit status of a failure.
int fail(const os::Error& e) {
  std::string fields;
  for (const auto& [name, value] : e.fields()) {
    if (!fields.empty()) fields += ", ";
    fields += "[" + quoted(name) + ", " + quoted(value) + "]";
  }
  print("{\"error\": " + quoted(e.text()) + ", \"type\": " + quoted(e.type()) +
        ", \"fields\": [" + fields + "]}");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: db_query QUERY [PARAM...]\n");
    return 2;
  }
  // The links' site takes no part in a query.
  ::setenv("TALLYBIRD_SITE_URL", "http://localhost", 0);
  auto source = events_alerter::LoadAlertSource();
  if (!source) return fail(source.error());
  if (std::getenv("DB_QUERY_PAUSE")) {
    std::fputs("db_query: settings loaded\n", stderr);
    std::fflush(stderr);
    while (std::getchar() != EOF) {
    }
  }
  std::vector<std::string> params(argv + 2, argv + argc);
  auto rows = source->db.Requester(argv[1], params);
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    std::string line = "[";
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += ",";
      line += "\"" + hex(row[i]) + "\"";
    }
    print(line + "]");
  }
  return 0;
}
