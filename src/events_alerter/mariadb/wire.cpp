#include "events_alerter/mariadb/wire.h"

#include <algorithm>
#include <cstdint>

namespace events_alerter {
namespace {

constexpr std::uint32_t clientSsl = 1u << 11;         // CLIENT_SSL
constexpr std::uint32_t clientPluginAuth = 1u << 19;  // CLIENT_PLUGIN_AUTH
constexpr std::size_t maxPayload = 0xffffff;  // a longer payload goes on in the next packet
constexpr std::size_t kept = 256;  // of a login packet; more than any greeting or switch needs

std::uint32_t littleEndian(std::string_view bytes) {
  std::uint32_t n = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) n = n << 8 | static_cast<unsigned char>(bytes[i]);
  return n;
}

}  // namespace

std::optional<greetingOffer> parseGreeting(std::string_view p) {
  // Protocol::HandshakeV10: 10, the server version, the thread id, 8 bytes of nonce, a filler,
  // capabilities, character set, status, upper capabilities, the nonce's length, 10 reserved
  // bytes, the rest of the nonce, the method. Without the rest, a pre-4.1 server's 8 bytes.
  if (p.empty() || p[0] != 10) return std::nullopt;
  auto versionEnd = p.find('\0', 1);
  if (versionEnd == std::string_view::npos) return std::nullopt;
  std::size_t first = versionEnd + 1 + 4;
  std::size_t rest = first + 27;
  if (p.size() < first + 8) return std::nullopt;
  // The lower capabilities come in every greeting that has them, the old ones too.
  bool tls = p.size() >= first + 11 && (littleEndian(p.substr(first + 9, 2)) & clientSsl);
  if (p.size() < rest + 13) {
    return greetingOffer{"mysql_old_password", std::string(p.substr(first, 8)) + '\0', tls};
  }
  auto caps = littleEndian(p.substr(first + 9, 2)) | littleEndian(p.substr(first + 14, 2)) << 16;
  std::string nonce = std::string(p.substr(first, 8)) + std::string(p.substr(rest));
  if (!(caps & clientPluginAuth)) return greetingOffer{"mysql_native_password", nonce, tls};
  std::size_t length = static_cast<unsigned char>(p[first + 16]);
  if (length > nonce.size()) return std::nullopt;
  std::string method = nonce.substr(length);
  method.resize(std::min(method.size(), method.find('\0')));
  nonce.resize(length);
  return greetingOffer{method, nonce, tls};
}

std::vector<wireEvent> wireWatcher::take(std::string_view bytes) {
  std::vector<wireEvent> events;
  while (!bytes.empty()) {
    if (headerFill_ < 4) {
      header_[headerFill_++] = static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
      if (headerFill_ == 4) {
        remaining_ = header_[0] | header_[1] << 8 | header_[2] << 16;
        packetSize_ = remaining_;
        if (remaining_ == 0 && !afterMax_) events.push_back({.kind = wireEvent::Kind::emptyPacket});
        afterMax_ = remaining_ == maxPayload;
        payload_.clear();
        if (remaining_ == 0) packetDone(events);
      }
      continue;
    }
    std::size_t n = std::min(bytes.size(), remaining_);
    if (loggingIn_ && payload_.size() < kept) {
      payload_.append(bytes.substr(0, std::min(n, kept - payload_.size())));
    }
    bytes.remove_prefix(n);
    remaining_ -= n;
    if (remaining_ == 0) packetDone(events);
  }
  return events;
}

void wireWatcher::loginOver() {
  loggingIn_ = false;
  payload_.clear();
}

void wireWatcher::packetDone(std::vector<wireEvent>& events) {
  headerFill_ = 0;
  if (!loggingIn_) return;
  if (++loginPackets_ == 1) {
    if (payload_.empty()) return;
    events.push_back({.kind = wireEvent::Kind::greeting,
                      .offer = payload_.size() == packetSize_ ? parseGreeting(payload_)
                                                              : std::nullopt});
    return;
  }
  auto kind = payload_.empty() ? 0 : static_cast<unsigned char>(payload_[0]);
  if (kind == 0x01 && packetSize_ > 2) {
    // The SHA-2 methods' other 0x01 packets are two bytes: caching_sha2_password's verdicts.
    events.push_back({.kind = wireEvent::Kind::serverKey});
  } else if (kind == 0xfe) {
    // A lone 0xfe is the pre-4.1 request for the old scramble.
    events.push_back({.kind = ++switches_ == 1 ? wireEvent::Kind::authSwitch
                                                : wireEvent::Kind::secondSwitch,
                      .method = payload_.size() == 1 ? "mysql_old_password"
                                                     : std::string(payload_.c_str() + 1)});
  }
}

}  // namespace events_alerter
