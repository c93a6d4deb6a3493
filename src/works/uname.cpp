#include "os/spawn.h"
#include "works/works.h"

namespace works {

Result Uname(std::span<const std::string> param) {
  constexpr std::string_view name = "uname";
  auto path = os::lookPath(name);
  if (!path) return std::unexpected(path.error());
  return os::runCaptured(*path, name, param);
}

}  // namespace works
