/*
 * Renders errors three ways: a message for people, a debug form that names variants and fields,
 * and chains joined by cause. OsError keeps only an errno value and derives its texts from
 * strerror and two tables. MessageError and VariantError nest their causes' debug forms inside
 * their own. VariantError builds both message and debug on demand from its row's format and field
 * names, and a transparent row hands message and source to its cause. error_chain follows source()
 * links, the two render functions lay that chain out, and debug strings go through one escaper.
 */
#include "platform/core/error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/core/text.hpp"

namespace platform {

namespace {

struct ErrnoName {
  int code;
  const char* name;
};

// Symbolic names for name(), searched in order; a code not listed here is rendered as "E?"
// followed by the number.
constexpr ErrnoName kErrnoNames[] = {
    {EPERM, "EPERM"},         {ENOENT, "ENOENT"},       {ESRCH, "ESRCH"},
    {EINTR, "EINTR"},         {EIO, "EIO"},             {ENXIO, "ENXIO"},
    {E2BIG, "E2BIG"},         {ENOEXEC, "ENOEXEC"},     {EBADF, "EBADF"},
    {ECHILD, "ECHILD"},       {EAGAIN, "EAGAIN"},       {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},       {EFAULT, "EFAULT"},       {EBUSY, "EBUSY"},
    {EEXIST, "EEXIST"},       {EXDEV, "EXDEV"},         {ENODEV, "ENODEV"},
    {ENOTDIR, "ENOTDIR"},     {EISDIR, "EISDIR"},       {EINVAL, "EINVAL"},
    {ENFILE, "ENFILE"},       {EMFILE, "EMFILE"},       {ENOTTY, "ENOTTY"},
    {ETXTBSY, "ETXTBSY"},     {EFBIG, "EFBIG"},         {ENOSPC, "ENOSPC"},
    {ESPIPE, "ESPIPE"},       {EROFS, "EROFS"},         {EMLINK, "EMLINK"},
    {EPIPE, "EPIPE"},         {ERANGE, "ERANGE"},       {EDEADLK, "EDEADLK"},
    {ENAMETOOLONG, "ENAMETOOLONG"}, {ENOLCK, "ENOLCK"}, {ENOSYS, "ENOSYS"},
    {ENOTEMPTY, "ENOTEMPTY"}, {ELOOP, "ELOOP"},         {ENOTSOCK, "ENOTSOCK"},
    {EADDRINUSE, "EADDRINUSE"}, {EADDRNOTAVAIL, "EADDRNOTAVAIL"},
    {ENETDOWN, "ENETDOWN"},   {ENETUNREACH, "ENETUNREACH"}, {ECONNABORTED, "ECONNABORTED"},
    {ECONNRESET, "ECONNRESET"}, {ENOTCONN, "ENOTCONN"}, {ETIMEDOUT, "ETIMEDOUT"},
    {ECONNREFUSED, "ECONNREFUSED"}, {EHOSTUNREACH, "EHOSTUNREACH"},
    {EALREADY, "EALREADY"},   {EINPROGRESS, "EINPROGRESS"}, {EOPNOTSUPP, "EOPNOTSUPP"},
    {EDQUOT, "EDQUOT"},       {ECANCELED, "ECANCELED"}, {EOVERFLOW, "EOVERFLOW"},
};

// The kind names of the operating-system error's debug form.
const char* os_kind(int code) {
  // EPERM and EACCES share one kind, and any code not listed is Uncategorized.
  switch (code) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    default: return "Uncategorized";
  }
}

// Puts first before the text and rest after each newline, so continuation lines line up under the
// first. "B\nB2" with "    0: " and seven blanks gives "    0: B\n       B2". A trailing newline
// leaves rest at the end.
std::string indent_lines(std::string_view text, std::string_view first, std::string_view rest) {
  std::string out(first);
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(rest);
  }
  return out;
}

}  // namespace

// Reads errno when called, so it must run right after the failing call, before anything else can
// change errno.
OsError OsError::last() { return OsError(errno); }

std::string OsError::message() const {
  return strprintf("%s (os error %d)", std::strerror(code_), code_);
}

std::string OsError::debug() const {
  return strprintf("Os { code: %d, kind: %s, message: %s }", code_, os_kind(code_),
                   debug_str(std::strerror(code_)).c_str());
}

std::string OsError::name() const {
  for (const auto& n : kErrnoNames)
    if (n.code == code_) return n.name;
  return strprintf("E?%d", code_);
}

std::string OsError::errno_form() const { return name() + ": " + std::strerror(code_); }

std::string MessageError::debug() const {
  // Without a cause, the debug form is just the quoted text.
  if (!cause_) return debug_str(text_);
  return "Context { context: " + debug_str(text_) + ", source: " + cause_->debug() + " }";
}

std::string VariantError::variant() const { return std::string(row_->name); }

const std::string& VariantError::field(std::size_t i) const {
  static const std::string kNone;
  // An index out of range returns a reference to one static empty string.
  return i < fields_.size() ? fields_[i].text : kNone;
}

// A Transparent row without a cause is rendered through its own format and fields, like any other
// row.
bool VariantError::transparent() const { return cause_ && row_->shape == Shape::Transparent; }


// "{}" takes the next index in turn, and "{N}" (one digit) takes index N without moving that turn.
// An index equal to the field count means the cause's message; higher indices, or that index with
// no cause, add nothing. So "{1} while looking at {0}" with field "/x" and a cause gives the
// cause's message followed by " while looking at /x".
std::string VariantError::message() const {
  if (transparent()) return cause_->message();
  std::string out;
  auto arg = [&](std::size_t i) {
    if (i < fields_.size())
      out += fields_[i].quoted ? escape_value(fields_[i].text) : fields_[i].text;
    else if (i == fields_.size() && cause_)
      out += cause_->message();
  };
  std::string_view f = row_->format;
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f.substr(i, 2) == "{}") {
      arg(next++);
      ++i;
    } else if (f[i] == '{' && i + 2 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '9' &&
               f[i + 2] == '}') {
      arg(static_cast<std::size_t>(f[i + 1] - '0'));
      i += 2;
    } else {
      out.push_back(f[i]);
    }
  }
  return out;
}

const Error* VariantError::source() const {
  // A transparent error skips its cause in the chain, because its own message already is the
  // cause's.
  return transparent() ? cause_->source() : cause_.get();
}

// Field names are read blank-separated, in step with the fields. Extra blanks are skipped, and
// fields left over once the names run out appear only in the message, so names " a  " with fields
// -1 and "hidden" give "Pair { a: -1 }". A Tuple returns at its first named field, or with none
// shows the cause's debug or None. A Record adds its cause under cause_field and drops the braces
// when nothing is shown.
std::string VariantError::debug() const {
  std::string name = variant();
  if (transparent()) return name + "(" + cause_->debug() + ")";
  std::string_view names = row_->fields;
  std::string body;
  for (const auto& f : fields_) {
    while (names.starts_with(' ')) names.remove_prefix(1);
    if (names.empty()) break;
    auto end = std::min(names.find(' '), names.size());
    auto value = f.quoted ? debug_str(f.text) : f.text;
    if (row_->shape == Shape::Tuple) return name + "(" + value + ")";
    body += (body.empty() ? "" : ", ") + std::string(names.substr(0, end)) + ": " + value;
    names.remove_prefix(end);
  }
  if (row_->shape == Shape::Tuple) return name + "(" + (cause_ ? cause_->debug() : "None") + ")";
  if (cause_)
    body += (body.empty() ? "" : ", ") + std::string(row_->cause_field) + ": " + cause_->debug();
  return body.empty() ? name : name + " { " + body + " }";
}

std::vector<std::string> error_chain(const Error& e) {
  std::vector<std::string> out;
  // The chain starts with e itself, so it is never empty and front() below has an element.
  for (const Error* cur = &e; cur; cur = cur->source()) out.push_back(cur->message());
  return out;
}

std::string render_caused_by(const Error& e) {
  auto chain = error_chain(e);
  std::string out = chain.front();
  if (chain.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain.size() == 2) {
    out += "\n" + indent_lines(chain[1], "    ", "    ");
    return out;
  }
  // %5zu right-aligns the index in five columns, so "    9: " and "   10: " end at the same
  // column. The seven blanks for continuation lines match the width of that prefix.
  for (std::size_t i = 1; i < chain.size(); ++i)
    out += "\n" + indent_lines(chain[i], strprintf("%5zu: ", i - 1), "       ");
  return out;
}

std::string render_colon_chain(const Error& e) {
  auto chain = error_chain(e);
  std::string out;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i) out += ": ";
    out += chain[i];
  }
  return out;
}

namespace {

// The escape of c in a debug rendering, or none when c stands as it is.
std::string_view debug_escape(unsigned char c, char (&buffer)[8]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\0': return "\\0";
    default:
      if (c < 0x20 || c == 0x7f) {
        const int n = std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
        return std::string_view(buffer, static_cast<std::size_t>(n));
      }
      return {};
  }
}

}  // namespace

void append_debug_str(std::string& out, std::string_view s) {
  char buffer[8];
  std::size_t size = 2;
  // The first pass sizes the result (two quotes, plus one byte or the escape for each input byte)
  // so out is reserved once before the second pass writes.
  for (unsigned char c : s) size += std::max<std::size_t>(1, debug_escape(c, buffer).size());
  out.reserve(out.size() + size);
  out.push_back('"');
  for (unsigned char c : s) {
    if (std::string_view escape = debug_escape(c, buffer); !escape.empty())
      out += escape;
    else
      out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

std::string debug_str(std::string_view s) {
  std::string out;
  append_debug_str(out, s);
  return out;
}

}  // namespace platform
