#include <thread>

#include "works/works.h"

namespace works {

Result Wait(std::span<const std::string> /*param*/, std::chrono::milliseconds waitFor) {
  std::this_thread::sleep_for(waitFor);
  // The answer names the production pause even when a test shortens it.
  return "worker sleep 10s";
}

}  // namespace works
