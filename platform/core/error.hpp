// Error values. Every module has its own error type derived from `VariantError`: an enum of its
// variants, a constexpr table with one `VariantRow` per variant (name, message format, field
// names, shape) and one constructor; messages and debug renderings are made from the row when
// asked. An error type is declared in the header whose functions return it. `share(e)` and
// `fail(e)` turn any typed error into the shared `ErrorPtr` of a `Result`. Commands return a
// chain of `context`s. Exceptions are kept for faults of the program itself ("BUG: ...").
#pragma once

#include <concepts>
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

inline std::unexpected<ErrorPtr> fail(ErrorPtr e) { return std::unexpected(std::move(e)); }

// An operating-system error (an errno value). Message "{description} (os error {n})".
class OsError final : public Error {
 public:
  explicit OsError(int code) : code_(code) {}
  // Captures the current errno.
  static OsError last();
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

// Text plus an optional cause: ad-hoc errors, and the context a command puts around the error
// of a step. Debug form: the quoted text alone, or `Context { context: "..", source: .. }`.
class MessageError final : public Error {
 public:
  explicit MessageError(std::string text, ErrorPtr cause = nullptr)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  std::string debug() const override;
  const Error* source() const override { return cause_.get(); }

 private:
  std::string text_;
  ErrorPtr cause_;
};

template <std::derived_from<Error> E>
ErrorPtr share(E e) {
  return std::make_shared<const E>(std::move(e));
}

// `return fail(OsError(errno));`
template <std::derived_from<Error> E>
std::unexpected<ErrorPtr> fail(E e) {
  return std::unexpected(share(std::move(e)));
}

inline ErrorPtr context(std::string message, ErrorPtr cause) {
  return share(MessageError(std::move(message), std::move(cause)));
}

// How a variant shows itself:
// Record: `Name { field: .., source: <cause> }` (`Name` without either); the row's message.
// Tuple: `Name(<first named field, else the cause>)`; the row's message.
// Transparent: `Name(<cause>)`; message and source are the cause's own.
enum class Shape { Record, Tuple, Transparent };

// One row of a module's variant table. In `format`, "{}" stands for the next of the fields and
// then the cause's message, "{N}" for the N-th of them. `fields` names the first fields in the
// debug form, blank-separated; fields beyond them only feed the message. A Record shows its
// cause under `cause_field`.
struct VariantRow {
  std::string_view name;
  std::string_view format;
  std::string_view fields = {};
  Shape shape = Shape::Record;
  std::string_view cause_field = "source";
};

// A field value: its text in the message, quoted in the debug form unless made `raw`.
struct Field {
  Field(std::string t) : text(std::move(t)) {}
  Field(std::string_view t) : text(t) {}
  Field(const char* t) : text(t) {}
  // Shown as it is in the debug form: numbers, nested debug forms.
  static Field raw(std::string t) {
    Field f(std::move(t));
    f.quoted = false;
    return f;
  }
  template <std::integral I>
  static Field number(I n) {
    return raw(std::to_string(n));
  }

  std::string text;
  bool quoted = true;
};

// Base of the module error types: a row of the module's variant table, the fields and the
// cause kept as values, rendered when asked.
class VariantError : public Error {
 public:
  std::string message() const override;
  std::string debug() const override;
  const Error* source() const override;
  std::string variant() const;
  const ErrorPtr& cause() const { return cause_; }
  // The text of the i-th field (empty when there is none).
  const std::string& field(std::size_t i) const;

 protected:
  VariantError(const VariantRow& row, std::vector<Field> fields, ErrorPtr cause = nullptr)
      : row_(&row), fields_(std::move(fields)), cause_(std::move(cause)) {}

 private:
  bool transparent() const;

  const VariantRow* row_;
  std::vector<Field> fields_;
  ErrorPtr cause_;
};

// The messages of the error and of each cause in chain order.
std::vector<std::string> error_chain(const Error& e);

// "msg\n\nCaused by:\n    cause" (one cause) or numbered causes ("    0: a", seven blanks for
// continuation lines) when there are several. No final newline.
std::string render_caused_by(const Error& e);

// "msg: cause: cause".
std::string render_colon_chain(const Error& e);

// The quoted, escaped form of a string in debug renderings: `"`, `\\`, \n, \r, \t and NUL as
// backslash escapes, other control characters as \u{hex}.
std::string debug_str(std::string_view s);
// The same appended to `out`, which grows once: a long string costs no copies on the way.
void append_debug_str(std::string& out, std::string_view s);

}  // namespace platform
