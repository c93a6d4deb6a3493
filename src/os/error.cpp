/*
 * Builds error texts from errno values, ErrnoError putting the failed action before the
 * description from ErrnoText.
 */
#include "os/error.h"

#include <cctype>
#include <cstring>

namespace os {

std::string LowerInitial(std::string text) {
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string ErrnoText(int err) {
  const char* descr = strerrordesc_np(err);
  // The description is null for an unknown number, so 9999 gives "errno 9999".
  return descr ? LowerInitial(descr) : "errno " + std::to_string(err);
}

Error ErrnoError(std::string_view what, int err, Error::Kind kind) {
  std::string text(what);
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text), kind);
}

}  // namespace os
