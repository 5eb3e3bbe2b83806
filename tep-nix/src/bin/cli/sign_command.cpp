/*
 * Produces the signature line for an init tarball from a secret key file. read_key_file loads the
 * key text under a 64 KiB cap, and hash_tarball streams the tarball into a SHA-256 digest.
 * sign_init_tarball parses the key only after both steps succeed, then signs the digest. The key
 * text is held in SecretText, so it is wiped on every return path after the read, and no error
 * message built here quotes it.
 */
#include "tep-nix/src/bin/cli/sign_command.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <array>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "tep-nix/src/signature/signature.hpp"

namespace tep_nix::cli {

namespace {

// Bytes asked for per read_some call, so the tarball is hashed in pieces instead of being loaded
// whole.
constexpr std::size_t kChunk = 64 * 1024;
// Far above any key text; a larger file is refused rather than read into memory.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

// Holds the key file's text and wipes it when dropped.
class SecretText {
 public:
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  ~SecretText() { OPENSSL_cleanse(text_.data(), text_.size()); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

platform::Result<void> read_key_file(const Path& path, std::string& out) {
  std::string context = "reading secret key " + platform::display_path(path);
  auto text = platform::read_file(path, kKeyFileLimit);
  // read_file reports a file over kKeyFileLimit as EFBIG. A file of exactly 65536 bytes is still
  // read.
  if (!text && text.error().code() == EFBIG)
    return std::unexpected(
        platform::context(context, platform::share(platform::MessageError("file too large"))));
  if (!text)
    return std::unexpected(
        platform::context(context, platform::share(platform::OsError(text.error()))));
  out = std::move(*text);
  if (!platform::is_valid_utf8(out)) {
    // This text never reaches SecretText, so it is wiped here before the error returns.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(platform::context(
        context, platform::share(platform::MessageError("stream did not contain valid UTF-8"))));
  }
  return {};
}

platform::Result<Sha256Digest> hash_tarball(const Path& path) {
  std::string shown = platform::display_path(path);
  auto fd = platform::open_fd(path, O_RDONLY);
  if (!fd) {
    return std::unexpected(platform::context("opening tarball " + shown,
                                             platform::share(platform::OsError(fd.error()))));
  }
  Sha256 hasher;
  std::array<char, kChunk> buf;
  for (;;) {
    auto n = platform::read_some(fd->get(), buf);
    if (!n) {
      return std::unexpected(platform::context("reading tarball " + shown,
                                               platform::share(n.error())));
    }
    // A read of zero bytes is end of file. An empty tarball ends the loop at once and hashes empty
    // input.
    if (*n == 0) break;
    hasher.update(std::string_view(buf.data(), *n));
  }
  return hasher.finish();
}

}  // namespace

platform::Result<std::string> sign_init_tarball(const Path& secret_key, const Path& tarball) {
  std::string raw;
  if (auto r = read_key_file(secret_key, raw); !r) return std::unexpected(r.error());
  // From here on every return wipes the key text, including a failed hash or parse below.
  SecretText text(std::move(raw));
  auto digest = hash_tarball(tarball);
  if (!digest) return std::unexpected(digest.error());
  // Surrounding white space is dropped, so "key\n" and "key" give the same signature.
  auto key = parse_secret_key(platform::trim_ws(text.text()));
  // Parse failures become SignatureError, whose rendered messages start with "malformed secret
  // key: ".
  if (!key) return platform::fail(SignatureError(std::move(key.error())));
  return tep_nix::sign_init_tarball(*key, *digest);
}

}  // namespace tep_nix::cli
