#include "works/works.h"

namespace works {

Table Works(std::chrono::milliseconds waitFor) {
  return Table{
      {"uname", Uname},
      {"wait", [waitFor](std::span<const std::string> param) { return Wait(param, waitFor); }},
      {"echo", Echo},
  };
}

bool AnswersAtOnce(std::string_view name) {
  // A command added to the table counts as slow until it is named here.
  static const Table known = Works();
  return name == "echo" || !known.contains(name);
}

}  // namespace works
