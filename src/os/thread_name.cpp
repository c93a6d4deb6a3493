#include "os/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace os {
namespace {

// The kernel's limit: 15 bytes and the NUL.
thread_local char ownName[16] = "";

}  // namespace

void NameThread(std::string_view name) {
  std::size_t length = std::min(name.size(), sizeof ownName - 1);
  std::memcpy(ownName, name.data(), length);
  ownName[length] = '\0';
  ::pthread_setname_np(::pthread_self(), ownName);
}

bool OnThread(std::string_view name) { return std::string_view(ownName) == name; }

}  // namespace os
