#pragma once
// Address helpers and the HTTP CONNECT tunnel, inside the xmpp module.

#include <expected>
#include <optional>
#include <string>

#include "os/error.h"

namespace xmpp {

struct hostPort {
  std::string host;  // without IPv6 brackets
  std::string port;
};

// Splits at the last ":"; "[::1]:5222" gives "::1" and "5222".
hostPort splitHostPort(const std::string& address);

// The proxy's host:port when HTTP_PROXY (or http_proxy) is set and no NO_PROXY (or no_proxy)
// entry occurs, ignoring case, in `address`.
std::optional<std::string> proxyFor(const std::string& address);

// Asks the proxy on `fd` for a tunnel to `address`; fails with the reason phrase unless 200.
std::expected<void, os::Error> connectTunnel(int fd, const std::string& address);

}  // namespace xmpp
