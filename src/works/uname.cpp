/*
 * Looks the program up at each call; a failed lookup returns before anything runs.
 */
#include "os/spawn.h"
#include "works/works.h"

namespace works {

Result Uname(std::span<const std::string> param) {
  constexpr std::string_view name = "uname";
  auto path = os::LookPath(name);
  if (!path) return std::unexpected(path.error());
  return os::RunCaptured(*path, name, param);
}

}  // namespace works
