#include "os/diag.h"

#include <unistd.h>

#include <mutex>

#include "os/file.h"

namespace os {

void AppendTo(std::string& out, std::string_view text) { out += text; }

void AppendTo(std::string& out, const Error& error) { out += error.text(); }

void AppendTo(std::string& out, const std::optional<Error>& error) {
  if (error) {
    AppendTo(out, *error);
  } else {
    out += "<nil>";
  }
}

namespace {

// One write(2) is atomic on a pipe only up to PIPE_BUF; the lock keeps a long line whole when
// the kernel takes it in pieces.
void writeAll(int fd, std::mutex& mutex, std::string_view bytes) {
  std::lock_guard lock(mutex);
  (void)WriteAll(fd, bytes);
}

}  // namespace

void WriteOut(std::string_view bytes) {
  static std::mutex mutex;
  writeAll(STDOUT_FILENO, mutex, bytes);
}

void WriteErr(std::string_view bytes) {
  static std::mutex mutex;
  writeAll(STDERR_FILENO, mutex, bytes);
}

}  // namespace os
