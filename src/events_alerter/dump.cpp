// The diagnostic renderings of a query's outcome and of a reminder.

#include "events_alerter/events_alerter.h"
#include "os/quote.h"

namespace events_alerter {

// Renders reminders and query outcomes as one-line diagnostic text; AppendTo adds to the caller's
// string and dereferences msg unchecked, so it must not be null.
void AppendTo(std::string& out, const std::unique_ptr<MsgInt>& msg) {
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
    // Two rows of two and one cells give allResult{row{a, b}, row{c}}, each cell passed through
    // os::Quote.
    out = "allResult{";
    for (std::size_t r = 0; r < rows.size(); ++r) {
      out += r ? ", row{" : "row{";
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        if (c) out += ", ";
        out += os::Quote(rows[r][c]);
      }
      out += '}';
    }
    out += '}';
  }
  out += ", ";
  if (!error) {
    out += "<nil>";
  } else if (error->type().empty()) {
    // An error without a type has only its text to show; a typed one lists its fields instead, and
    // its text is left out.
    out += "Error{" + os::Quote(error->text()) + "}";
  } else {
    out += error->type() + "{";
    for (std::size_t i = 0; i < error->fields().size(); ++i) {
      const auto& [name, value] = error->fields()[i];
      out += (i ? ", " : "") + name + ":" + os::Quote(value);
    }
    out += '}';
  }
  return out;
}

}  // namespace events_alerter
