// db_query QUERY [PARAM...]: one Requester call for the database tests.
// Connection settings come from TALLYBIRD_DB_HOST, TALLYBIRD_DB_USER, TALLYBIRD_DB_PASSWORD
// and TALLYBIRD_DB_NAME. On success each row is one line, a JSON array of the cells as
// lower-case hex of their bytes (so any byte survives), exit status 0. On failure one line
// {"error": TEXT, "type": TYPE, "fields": [[NAME, VALUE], ...]}, exit status 1.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "events_alerter/events_alerter.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: db_query QUERY [PARAM...]\n");
    return 2;
  }
  events_alerter::DbRequester db{env("TALLYBIRD_DB_USER"), env("TALLYBIRD_DB_PASSWORD"),
                                 env("TALLYBIRD_DB_HOST"), env("TALLYBIRD_DB_NAME")};
  if (std::string timeout = env("TALLYBIRD_DB_TIMEOUT"); !timeout.empty()) {
    db.timeout = static_cast<unsigned>(std::stoul(timeout));
  }
  std::vector<std::string> params(argv + 2, argv + argc);
  auto rows = db.Requester(argv[1], params);
  if (!rows) {
    const os::Error& e = rows.error();
    std::string fields;
    for (const auto& [name, value] : e.fields()) {
      if (!fields.empty()) fields += ", ";
      fields += "[" + quoted(name) + ", " + quoted(value) + "]";
    }
    print("{\"error\": " + quoted(e.text()) + ", \"type\": " + quoted(e.type()) +
          ", \"fields\": [" + fields + "]}");
    return 1;
  }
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
