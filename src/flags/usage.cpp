// The usage listing of the options.

#include <algorithm>

#include "flags/flags.h"
#include "os/quote.h"

namespace flags {
namespace {

using std::string_view;

// A default the listing leaves out: the zero-looking words, whatever the option's kind.
bool looksUnset(string_view text) { return text.empty() || text == "0" || text == "false"; }

}  // namespace

std::string Set::Listing() const {
  std::vector<const option*> sorted;
  for (const option& opt : options_) sorted.push_back(&opt);
  // std::string compares as unsigned char: byte order.
  std::sort(sorted.begin(), sorted.end(),
            [](const option* a, const option* b) { return a->name < b->name; });

  std::string out;
  for (const option* opt : sorted) {
    out += "  -";
    out += opt->name;
    if (opt->text != nullptr) out += " string";
    out += "\n    \t";
    out += opt->description;
    std::string shown;
    if (opt->listing == Default::shown) {
      if (opt->text != nullptr && !looksUnset(opt->textDefault)) shown = os::Quote(opt->textDefault);
      if (opt->onOff != nullptr && opt->onOffDefault) shown = "true";
    }
    if (!shown.empty()) out += " (default " + shown + ")";
    out += '\n';
  }
  return out;
}

}  // namespace flags
