#pragma once
// The one error type of the system: the text that gets printed, a kind for the few callers
// that must tell failures apart, and, where a diagnostic dump shows more than the text, the
// error's type and fields.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace os {

class [[nodiscard]] Error {
 public:
  enum class Kind {
    failure,  // an ordinary failure; the operation may be tried again
    closed,   // the peer or the connection is gone for good
    stopped,  // we ended it ourselves, on the way out
  };

  // A named value of a structured error: {"Number", "1146"}.
  using Field = std::pair<std::string, std::string>;

  explicit Error(std::string text, Kind kind = Kind::failure)
      : text_(std::move(text)), kind_(kind) {}

  // An error that a dump shows as `type` with `fields` in order, printed as `text`.
  Error(std::string text, std::string type, std::vector<Field> fields)
      : text_(std::move(text)), kind_(Kind::failure), type_(std::move(type)),
        fields_(std::move(fields)) {}

  const std::string& text() const noexcept { return text_; }
  Kind kind() const noexcept { return kind_; }
  // Empty for a plain error, which a dump shows by its text alone.
  const std::string& type() const noexcept { return type_; }
  const std::vector<Field>& fields() const noexcept { return fields_; }

 private:
  std::string text_;
  Kind kind_;
  std::string type_;
  std::vector<Field> fields_;
};

// A system description with its first letter lowered, unless the first word is an acronym
// ("Segmentation fault" -> "segmentation fault", "CPU time limit exceeded" unchanged).
std::string LowerInitial(std::string text);

// The system's description of an errno value, in lower case ("no such file or directory").
std::string ErrnoText(int err);

// "<what>: <description of err>", the form of every failed system call's error.
Error ErrnoError(std::string_view what, int err, Error::Kind kind = Error::Kind::failure);

}  // namespace os
