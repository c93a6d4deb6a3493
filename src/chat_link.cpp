// The chat link over our XMPP client.

#include "chat_link.h"

#include <unistd.h>

#include <atomic>

#include "options.h"
#include "os/diag.h"
#include "xmpp/address.h"
#include "xmpp/client.h"

namespace {

class xmppTalk final : public chatTalk {
 public:
  explicit xmppTalk(std::unique_ptr<xmpp::Client> client) : client_(std::move(client)) {}

  std::expected<chatStanza, os::Error> receive() override {
    auto stanza = client_->Receive();
    if (!stanza) {
      if (closing_) return std::unexpected(os::Error(stanza.error().text(), os::Error::Kind::stopped));
      return std::unexpected(stanza.error());
    }
    return stanza;
  }

  // A lost link shows on the reader; what is told here is a message refused before sending.
  void send(const std::string& to, const std::string& text) override {
    report(client_->Send(to, "chat", text));
  }

  void reply(const std::string& to, const std::string& text) override {
    report(client_->Reply(to, "chat", text));
  }

  bool backlogged() const override { return client_->Backlogged(); }

  void flush() override { (void)client_->Flush(); }

  bool flushNow() override {
    auto sent = client_->FlushNow();
    return !sent || *sent;  // a lost link shows on the next receive
  }

  void close() override {
    closing_ = true;  // before the receive it wakes can look
    client_->Close();
  }

  std::string self() const override { return xmpp::BareAddress(client_->BoundAddress()); }

  std::expected<void, os::Error> roundTrip(std::chrono::milliseconds timeout) override {
    return client_->RoundTrip(timeout);
  }

  std::chrono::steady_clock::time_point lastHeard() const override { return client_->LastHeard(); }

 private:
  static void report(const std::expected<void, os::Error>& sent) {
    if (!sent && sent.error().kind() == os::Error::Kind::failure) os::Diag(sent.error());
  }

  std::unique_ptr<xmpp::Client> client_;
  std::atomic<bool> closing_ = false;
};

}  // namespace

std::unique_ptr<chatTalk> jabberClient(const cfgStruct& cfg, int argc, char** argv) {
  chatOptions options = commandLine(cfg, argc, argv);
  auto client = xmpp::Client::Open({
      .server = options.server,
      .user = options.username,
      .password = options.password,
      .noTls = options.notls,
      .debug = options.debug,
      .session = options.session,
      .show = options.status,
      .status = options.statusMsg,
  });
  if (!client) {
    // Nothing would ever reconnect: report and end, so a service manager can try again.
    os::Diag(client.error());
    ::_exit(3);
  }
  return std::make_unique<xmppTalk>(std::move(*client));
}
