#include "works/works.h"

namespace works {

Table Works(std::chrono::milliseconds waitFor) {
  return Table{
      {"uname", Uname},
      {"wait", [waitFor](std::span<const std::string> param) { return Wait(param, waitFor); }},
      {"echo", Echo},
  };
}

bool AnswersAtOnce(std::string_view name) { return name != "uname" && name != "wait"; }

}  // namespace works
