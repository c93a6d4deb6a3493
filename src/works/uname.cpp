#include "os/spawn.h"
#include "works/works.h"

namespace works {

Result Uname(std::span<const std::string> param) {
  auto path = os::lookPath("uname");
  if (!path) return std::unexpected(path.error());
  return os::runCaptured(*path, param);
}

}  // namespace works
