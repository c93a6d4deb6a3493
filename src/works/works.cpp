#include "works/works.h"

namespace works {

Table Works(std::chrono::milliseconds waitFor) {
  return Table{
      {"uname", Uname},
      {"wait", [waitFor](std::span<const std::string> param) { return Wait(param, waitFor); }},
      {"echo", Echo},
  };
}

}  // namespace works
