#pragma once
// Base64 with padding (RFC 4648 §4), for the SASL exchange. Pure functions, any thread.

#include <expected>
#include <string>
#include <string_view>

#include "os/error.h"

namespace xmpp {

// No bytes give "" (AuthRequest then writes "=").
std::string Base64Encode(std::string_view bytes);

// Decodes base64 with padding, skipping ASCII white space; "=" alone is no bytes
// (RFC 6120 §6.4.2). Error "invalid base64 at byte N" for anything else malformed.
std::expected<std::string, os::Error> Base64Decode(std::string_view text);

}  // namespace xmpp
