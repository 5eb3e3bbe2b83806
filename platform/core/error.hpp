// Error values. Every module has its own error type derived from `Error`: one variant per
// failure, one message per variant, a debug rendering that shows the variant and its fields,
// and the wrapped cause as a value. Commands return a `ContextError` chain. Exceptions are
// kept for faults of the program itself ("BUG: ...").
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class Error {
 public:
  virtual ~Error() = default;
  // The one-line (or multi-line) message of this error alone, without its causes.
  virtual std::string message() const = 0;
  // Variant and field names, for logs and test failures.
  virtual std::string debug() const = 0;
  // The wrapped cause, or nullptr.
  virtual const Error* source() const { return nullptr; }
};

using ErrorPtr = std::shared_ptr<const Error>;

template <class T>
using Result = std::expected<T, ErrorPtr>;

template <class E, class... Args>
ErrorPtr make_error(Args&&... args) {
  return std::make_shared<const E>(std::forward<Args>(args)...);
}

// `std::unexpected` holding a freshly made error: `return fail<OsError>(errno);`
template <class E, class... Args>
std::unexpected<ErrorPtr> fail(Args&&... args) {
  return std::unexpected(make_error<E>(std::forward<Args>(args)...));
}
inline std::unexpected<ErrorPtr> fail(ErrorPtr e) { return std::unexpected(std::move(e)); }

// An operating-system error (an errno value). Message "{description} (os error {n})".
class OsError final : public Error {
 public:
  explicit OsError(int code) : code_(code) {}
  // Captures the current errno.
  static OsError last();
  static ErrorPtr last_ptr();
  int code() const { return code_; }
  std::string message() const override;
  std::string debug() const override;
  // Symbolic name such as "ENOENT" ("E?" followed by the number when unknown).
  std::string name() const;
  // "ENOENT: No such file or directory": the form of the thin system-call layer.
  std::string errno_form() const;

 private:
  int code_;
};

// A plain message with an optional cause; useful for ad-hoc errors and tests.
class MessageError final : public Error {
 public:
  explicit MessageError(std::string message, ErrorPtr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string message() const override { return message_; }
  std::string debug() const override;
  const Error* source() const override { return cause_.get(); }

 private:
  std::string message_;
  ErrorPtr cause_;
};

// A named field of a debug rendering; `value` is already rendered (see debug_str/debug_opt).
struct DebugField {
  std::string name;
  std::string value;
};

// Base for module error types: Type::Variant with named fields and an optional cause.
// A transparent variant adds nothing: its message and source are those of the wrapped error.
class VariantError : public Error {
 public:
  std::string message() const override;
  std::string debug() const override;
  const Error* source() const override;
  const std::string& variant() const { return variant_; }
  const ErrorPtr& cause() const { return cause_; }

 protected:
  VariantError(std::string variant, std::string message, std::vector<DebugField> fields,
               ErrorPtr cause = nullptr, bool transparent = false)
      : variant_(std::move(variant)),
        message_(std::move(message)),
        fields_(std::move(fields)),
        cause_(std::move(cause)),
        transparent_(transparent) {}

 private:
  std::string variant_;
  std::string message_;
  std::vector<DebugField> fields_;
  ErrorPtr cause_;
  bool transparent_;
};

// The error value of a command: a message of its own wrapping a cause; the chain continues
// through the causes' `source()`.
class ContextError final : public Error {
 public:
  ContextError(std::string context, ErrorPtr cause)
      : context_(std::move(context)), cause_(std::move(cause)) {}
  std::string message() const override { return context_; }
  std::string debug() const override;
  const Error* source() const override { return cause_.get(); }

 private:
  std::string context_;
  ErrorPtr cause_;
};

inline ErrorPtr context(std::string message, ErrorPtr cause) {
  return std::make_shared<const ContextError>(std::move(message), std::move(cause));
}

// The messages of the error and of each cause in chain order.
std::vector<std::string> error_chain(const Error& e);

// "msg\n\nCaused by:\n    cause" (one cause) or numbered causes ("    0: a", seven blanks for
// continuation lines) when there are several. No final newline.
std::string render_caused_by(const Error& e);

// "msg: cause: cause".
std::string render_colon_chain(const Error& e);

// Debug helpers: a Rust-like quoted string and optional values.
std::string debug_str(std::string_view s);
std::string debug_opt_str(const std::string* s);
std::string debug_source(const ErrorPtr& e);

}  // namespace platform
