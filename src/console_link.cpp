// The chat link on the terminal.

#include "console_link.h"

#include <unistd.h>

#include <cerrno>

#include "options.h"
#include "os/diag.h"

namespace {

class consoleTalk final : public chatTalk {
 public:
  explicit consoleTalk(std::string self) : self_(std::move(self)) {}

  std::expected<chatStanza, os::Error> receive() override {
    std::size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(os::Error("EOF", os::Error::Kind::closed));
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    chatStanza stanza{.kind = chatStanza::Kind::message, .from = "console", .type = "chat", .body = {}};
    if (std::size_t tab = line.find('\t'); tab != std::string::npos) {
      stanza.from = line.substr(0, tab);
      line.erase(0, tab + 1);
    }
    stanza.body = std::move(line);
    return stanza;
  }

  void send(const std::string& to, const std::string& text) override {
    std::string line = to + '\t';
    for (char c : text) {
      if (c == '\n') {
        line += "\\n";
      } else if (c == '\\') {
        line += "\\\\";
      } else {
        line += c;
      }
    }
    line += '\n';
    os::WriteErr(line);
  }

  void reply(const std::string& to, const std::string& text) override { send(to, text); }
  bool backlogged() const override { return false; }
  void flush() override {}
  bool flushNow() override { return true; }

  void close() override {}

  std::string self() const override { return self_; }

  // The terminal is there as long as the process is.
  std::expected<void, os::Error> roundTrip(std::chrono::milliseconds) override { return {}; }
  std::chrono::steady_clock::time_point lastHeard() const override {
    return std::chrono::steady_clock::now();
  }

 private:
  std::string pending_;
  std::string self_;  // the -username given, for trying the robot's own messages
};

}  // namespace

std::unique_ptr<chatTalk> consoleClient(const cfgStruct& cfg, int argc, char** argv) {
  chatOptions options = commandLine(cfg, argc, argv);
  return std::make_unique<consoleTalk>(std::move(options.username));
}
