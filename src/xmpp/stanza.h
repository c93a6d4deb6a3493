#pragma once
// The exact bytes the client sends: stanzas and stream elements, and the escaping of every
// text placed in them. Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "os/error.h"

namespace xmpp {

// Text made safe as XML character data and as a quoted attribute value: " ' & < > tab LF CR
// become references; each byte that does not begin or continue a well-formed UTF-8 character,
// and each character outside the XML 1.0 Char range, becomes one U+FFFD. Never fails.
std::string Escape(std::string_view text);

// Escape(text) appended to `out`.
void AppendEscaped(std::string& out, std::string_view text);

// The stream header to `domain` (RFC 6120 §4.2), sent at the start and after each restart.
std::string StreamHeader(std::string_view domain);

// A stream error with `condition` (a name of RFC 6120 §4.9.3), then the end of our stream: the
// side that finds the error says which and closes the stream (RFC 6120 §4.9.1.1).
std::string StreamError(std::string_view condition);

// The STARTTLS request (RFC 6120 §5.4.2.1).
std::string StartTlsRequest();

// <auth/> for `mechanism`: nullopt sends none (ANONYMOUS, DIGEST-MD5), an empty initial response
// is "=" (RFC 6120 §6.4.2), other bytes are base64.
std::string AuthRequest(std::string_view mechanism,
                        std::optional<std::string_view> initialResponse);

// <response/> to a SASL challenge: the bytes in base64, an empty element for no bytes.
std::string SaslResponse(std::string_view bytes);

// Resource binding without a resource, the server assigns one (RFC 6120 §7.6).
std::string BindRequest(std::string_view id);

// The session request of RFC 3921 §3 to `domain`.
std::string SessionRequest(std::string_view domain, std::string_view id);

// The initial presence, always with both <show/> and <status/>.
std::string InitialPresence(std::string_view show, std::string_view status);

// A ping (XEP-0199) to `domain`: the round trip whose answer proves the server read all before.
std::string RoundTripRequest(std::string_view domain, std::string_view id);

// The result iq answering a ping (XEP-0199) from `from` with the ping's `id`.
std::string PingResult(std::string_view from, std::string_view id);

// The most bytes a message stanza may take. Servers end the stream of a client that sends a
// stanza above their limit (256 KiB by default in Prosody and ejabberd), so no answer a chat
// user can provoke, nor a reminder, may pass it.
inline constexpr std::size_t MaxMessageBytes = 64 * 1024;

// What ends a message body that was cut to fit MaxMessageBytes: U+2026, "…".
inline constexpr std::string_view CutMarker = "\xE2\x80\xA6";

// A message stanza: to, type, id and body text, each escaped; xml:lang 'en', no from. A body
// whose stanza would pass MaxMessageBytes is cut at a character boundary and ends with
// CutMarker, so that the stanza fits.
std::string Message(std::string_view to, std::string_view type, std::string_view id,
                    std::string_view body);

}  // namespace xmpp
