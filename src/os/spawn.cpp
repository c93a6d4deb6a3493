#include "os/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/unique_fd.h"

extern char** environ;

namespace os {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// posix_spawn's attribute and file-action objects, released on every path out.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

std::expected<std::string, Error> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Only absolute entries: an empty or relative one means the working directory, and
    // whoever can write there would choose the program that runs.
    if (!dir.starts_with('/')) continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
  }
  std::string text = "exec: \"";
  text += name;
  text += "\": executable file not found in $PATH";
  return std::unexpected(Error(std::move(text)));
}

std::string SignalText(int sig) {
  const char* descr = sigdescr_np(sig);
  if (!descr) return "signal " + std::to_string(sig);
  return LowerInitial(descr);
}

std::expected<std::string, Error> RunCaptured(const std::string& path, std::string_view name,
                                              std::span<const std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Libraries open descriptors without O_CLOEXEC (the database client's sockets): the child
  // gets none of them, whatever their flags.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);

  // The process blocks SIGINT and SIGTERM in every thread so that one thread can sigwait for
  // them; the child must not inherit that mask or its handlers.
  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  std::string argv0(name);
  argv.push_back(argv0.data());
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err = posix_spawn(&pid, path.c_str(), &files.actions, &attr.attr, argv.data(), environ);
  writeEnd.reset();
  if (err != 0) return std::unexpected(ErrnoError("fork/exec " + path, err));

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ErrnoError("wait", errno));
  }
  if (WIFSIGNALED(status)) {
    return std::unexpected(Error("signal: " + SignalText(WTERMSIG(status))));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return std::unexpected(Error("exit status " + std::to_string(WEXITSTATUS(status))));
  }
  return output;
}

}  // namespace os
