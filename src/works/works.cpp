/*
 * Builds the command table; the wait entry keeps its own copy of the pause.
 */
#include "works/works.h"

namespace works {

Table Works(std::chrono::milliseconds waitFor) {
  auto wait = [waitFor](std::span<const std::string> param) { return Wait(param, waitFor); };
  return Table{
      {"uname", {Uname}},
      {"wait", {wait}},
      {"echo", {Echo, true}},
  };
}

}  // namespace works
