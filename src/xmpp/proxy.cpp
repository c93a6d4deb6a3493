// The HTTP CONNECT proxy of HTTP_PROXY / NO_PROXY.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "xmpp/net.h"

namespace xmpp {
namespace {

// An upper-case variable that is set but empty counts as unset, so the lower-case one still gets
// its turn. Both missing gives an empty string, which callers read as no setting.
std::string envFirst(const char* upper, const char* lower) {
  const char* value = std::getenv(upper);
  if (!value || !*value) value = std::getenv(lower);
  return value ? value : "";
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

hostPort splitHostPort(const std::string& address) {
  std::size_t colon = address.rfind(':');
  hostPort split{address, ""};
  if (colon != std::string::npos) split = {address.substr(0, colon), address.substr(colon + 1)};
  // Both brackets must be there, so the host of "[::1]" survives a missing port only if the last
  // colon was outside them.
  if (split.host.size() >= 2 && split.host.front() == '[' && split.host.back() == ']') {
    split.host = split.host.substr(1, split.host.size() - 2);
  }
  return split;
}

std::optional<std::string> proxyFor(const std::string& address) {
  std::string proxy = envFirst("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::nullopt;
  std::string target = lowered(address);
  std::string noProxy = lowered(envFirst("NO_PROXY", "no_proxy"));
  // The bound is inclusive and min() turns "not found" into the end, so the last entry needs no
  // comma: "a.com,b.org" has its comma at 5, continues at 6, ends at 11 and stops at 12.
  for (std::size_t start = 0; start <= noProxy.size();) {
    std::size_t comma = std::min(noProxy.find(',', start), noProxy.size());
    std::string entry = noProxy.substr(start, comma - start);
    // An empty entry (from "a,,b" or a trailing comma) names nothing.
    if (!entry.empty() && target.find(entry) != std::string::npos) return std::nullopt;
    start = comma + 1;
  }
  // "http://user@host:port/..." or a bare "host:port"; the port defaults to HTTP's.
  if (std::size_t scheme = proxy.find("://"); scheme != std::string::npos) {
    proxy.erase(0, scheme + 3);
  }
  proxy = proxy.substr(0, proxy.find('/'));
  if (std::size_t at = proxy.rfind('@'); at != std::string::npos) proxy.erase(0, at + 1);
  // The colons inside a bare "[::1]" are no port separator, so it becomes "[::1]:80", while
  // "[::1]:3128" stays as it is. The test for a colon comes first because back() needs a non-empty
  // string.
  bool hasPort = proxy.rfind(':') != std::string::npos && proxy.back() != ']';
  return hasPort ? proxy : proxy + ":80";
}

std::expected<void, os::Error> connectTunnel(int fd, const std::string& address) {
  std::string request = "CONNECT " + address + " HTTP/1.1\r\nHost: " + address + "\r\n\r\n";
  for (std::string_view rest = request; !rest.empty();) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error here instead of a SIGPIPE that would
    // end the process. A short send leaves its remainder in `rest` for the next turn.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os::ErrnoError("proxy: write", errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Byte by byte up to the blank line: whatever follows belongs to the tunnel.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || head.size() > 65536) {
      return std::unexpected(os::Error("proxy: connection closed before the response"));
    }
    head += c;
  }
  // "HTTP/1.1 200 Connection established"
  std::string status = head.substr(0, head.find("\r\n"));
  std::size_t space = status.find(' ');
  std::string code = space == std::string::npos ? "" : status.substr(space + 1, 3);
  if (code == "200") return {};
  // Without any space, `space + 1` wraps to 0 and this search fails too, so the whole status line
  // becomes the error. "HTTP/1.1 403 Forbidden" gives "Forbidden".
  std::size_t reason = status.find(' ', space + 1);
  return std::unexpected(os::Error(reason == std::string::npos ? status : status.substr(reason + 1)));
}

}  // namespace xmpp
