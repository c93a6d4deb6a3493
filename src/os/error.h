#pragma once
// The one error type of the system: the text that gets printed, and a kind for the
// few callers that must tell failures apart.

#include <string>
#include <string_view>
#include <utility>

namespace os {

class [[nodiscard]] Error {
 public:
  enum class Kind {
    failure,  // an ordinary failure; the operation may be tried again
    closed,   // the peer or the connection is gone for good
  };

  explicit Error(std::string text, Kind kind = Kind::failure)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const noexcept { return text_; }
  Kind kind() const noexcept { return kind_; }

 private:
  std::string text_;
  Kind kind_;
};

// A system description with its first letter lowered, unless the first word is an acronym
// ("Segmentation fault" -> "segmentation fault", "CPU time limit exceeded" unchanged).
std::string lowerInitial(std::string text);

// The system's description of an errno value, in lower case ("no such file or directory").
std::string errnoText(int err);

// "<what>: <description of err>", the form of every failed system call's error.
Error errnoError(std::string_view what, int err, Error::Kind kind = Error::Kind::failure);

}  // namespace os
