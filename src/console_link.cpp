// The chat link on the terminal.

#include "console_link.h"

#include <unistd.h>

#include <cerrno>
#include <variant>

#include "options.h"
#include "os/diag.h"
#include "xmpp/address.h"

namespace {

// Turns input lines into stanzas and answers into output lines. Bytes read but not yet delivered
// wait in pending_ between calls.
class consoleTalk final : public chatTalk {
 public:
  explicit consoleTalk(std::string self) : self_(std::move(self)) {}

  std::expected<chatStanza, os::Error> receive(const std::function<void()>& beforeWait) override {
    std::size_t end;
    // Buffered lines are served first, so beforeWait runs only when a read is really needed, and
    // again before each further read.
    while ((end = pending_.find('\n')) == std::string::npos) {
      if (beforeWait) beforeWait();
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read error other than EINTR is reported just like the end of input.
      if (n <= 0) return std::unexpected(os::Error("EOF", os::Error::Kind::closed));
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = pending_.substr(0, end);
    // One read may bring several lines; the rest stays for later calls, and the line feed goes
    // with its line.
    pending_.erase(0, end + 1);
    chatStanza stanza;
    stanza.from = "console";
    stanza.type = "chat";
    // Only the first tab separates: "bob<TAB>a<TAB>b" comes from "bob" with a body that still
    // contains a tab.
    if (std::size_t tab = line.find('\t'); tab != std::string::npos) {
      stanza.from = line.substr(0, tab);
      line.erase(0, tab + 1);
    }
    stanza.body = std::move(line);
    return stanza;
  }

  // Answers on standard error; the terminal has no pings or round trips to answer.
  void write(std::span<const outgoing> batch) override {
    std::string lines;
    for (const outgoing& item : batch) {
      const auto* answer = std::get_if<commandMsg>(&item);
      if (!answer) continue;
      lines += xmpp::BareAddress(answer->remote);
      lines += '\t';
      for (char c : answer->message) {
        if (c == '\n') {
          lines += "\\n";
        } else if (c == '\\') {
          // Backslashes are doubled so that a line feed, shown as "\n", differs from a backslash
          // and an "n" typed in the message.
          lines += "\\\\";
        } else {
          lines += c;
        }
      }
      lines += '\n';
    }
    // The batch goes out in one call, and a batch without chat messages writes nothing.
    if (!lines.empty()) os::WriteErr(lines);
  }

  void close() override {}
  void abort() override {}

  std::string self() const override { return self_; }

  // The terminal is there as long as the process is.
  std::shared_ptr<xmpp::RoundTrip> askRoundTrip() override { return xmpp::RoundTrip::Answered(); }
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
