// The chat link over our XMPP client.

#include "chat_link.h"

#include <unistd.h>

#include <atomic>
#include <cassert>
#include <string>
#include <variant>

#include "options.h"
#include "os/diag.h"
#include "os/thread.h"
#include "xmpp/address.h"
#include "xmpp/client.h"

namespace {

class xmppTalk final : public chatTalk {
 public:
  explicit xmppTalk(std::unique_ptr<xmpp::Client> client) : client_(std::move(client)) {}

  std::expected<chatStanza, os::Error> receive(const std::function<void()>& beforeWait) override {
    assert(os::OnThread("reader"));
    auto stanza = client_->Receive(beforeWait);
    if (!stanza) {
      if (closing_) return std::unexpected(os::Error(stanza.error().text(), os::Error::Kind::stopped));
      return std::unexpected(stanza.error());
    }
    return stanza;
  }

  // A lost link shows on the reader; what is told here is a message refused before sending.
  void write(std::span<const outgoing> batch) override {
    assert(os::OnThread("sender"));
    wire_.clear();
    for (const outgoing& item : batch) {
      if (const auto* answer = std::get_if<commandMsg>(&item)) {
        auto stanza = xmpp::Client::Message(xmpp::BareAddress(answer->remote), "chat", answer->message);
        if (stanza) {
          wire_ += *stanza;
        } else {
          os::Diag(stanza.error());
        }
      } else if (const auto* ping = std::get_if<pingAnswer>(&item)) {
        wire_ += xmpp::Client::PingAnswer(ping->to, ping->id);
      } else {
        wire_ += std::get<std::shared_ptr<xmpp::RoundTrip>>(item)->Request();
      }
    }
    if (!wire_.empty()) (void)client_->Write(wire_);
  }

  void close() override {
    assert(os::OnThread("sender"));
    closing_ = true;  // before the receive it wakes can look
    client_->Close();
  }

  void abort() override {
    closing_ = true;
    client_->Abort();
  }

  std::string self() const override { return xmpp::BareAddress(client_->BoundAddress()); }

  std::shared_ptr<xmpp::RoundTrip> askRoundTrip() override { return client_->AskRoundTrip(); }

  std::chrono::steady_clock::time_point lastHeard() const override { return client_->LastHeard(); }

 private:
  std::unique_ptr<xmpp::Client> client_;
  std::atomic<bool> closing_ = false;
  std::string wire_;  // the sender's: one batch's bytes, its room kept for the next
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
