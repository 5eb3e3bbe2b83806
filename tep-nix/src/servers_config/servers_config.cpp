/*
 * Reads, writes and checks the registry's JSON document. parse_servers_config drives the record
 * layer through the three read_value overloads, from ServersConfig down to each entry. The server
 * reader also applies the one-URL rule and validate_source_url, so a bad URL is a parse error.
 * serialize_servers_config writes the keys back in a fixed order that the readers accept again.
 */
#include "tep-nix/src/servers_config/servers_config.hpp"

#include "platform/json/parse.hpp"
#include "platform/json/write.hpp"
#include "platform/url/encode.hpp"
#include "platform/url/url.hpp"

namespace tep_nix {

namespace json = platform::json;

namespace {

// For example, name "feed_url" and text "x" give: feed_url 'x'.
std::string quoted(std::string_view name, std::string_view text) {
  return std::string(name) + " '" + std::string(text) + "'";
}

}  // namespace

// Keys other than these five are ignored; the tests show that a repeated key, known or unknown, is
// refused.
json::Status read_value(const json::Value& v, FactoryServerEntry& out) {
  return json::read_record(
      v, "FactoryServerEntry",
      {json::field("id", out.id), json::field("base_url", out.base_url),
       json::field("known_public_key", out.known_public_key), json::field("priority", out.priority),
       json::field("enabled", out.enabled)},
      json::DuplicateKeys::Any);
}

json::Status read_value(const json::Value& v, ServerEntry& out) {
  std::optional<std::string> feed_url, index_url;
  // Set before reading so that an absent "required" leaves it true; an explicit null is a type
  // error, not the default.
  out.required = true;
  if (auto s = json::read_record(
          v, "RawServerEntry",
          {json::field("id", out.id), json::field("feed_url", feed_url),
           json::field("index_url", index_url),
           json::field("known_public_key", out.known_public_key),
           json::field("priority", out.priority), json::field("enabled", out.enabled),
           json::field_or_default("required", out.required)},
          json::DuplicateKeys::Any);
      !s)
    return s;
  // Errors carry the entry's position, which the message reports as a line.
  auto invalid = [&](std::string text) {
    return std::unexpected(
        json::JsonError(json::JsonError::Kind::InvalidValue, std::move(text), v.position()));
  };
  // Both keys or neither is refused. A null URL counts as absent, so "index_url" plus "feed_url":
  // null passes.
  if (feed_url.has_value() == index_url.has_value())
    return invalid("server '" + out.id + "' must contain exactly one of feed_url or index_url");
  const char* key = feed_url ? "feed_url" : "index_url";
  // url refers into whichever optional holds the text, so it can be moved into the source below.
  std::string& url = feed_url ? *feed_url : *index_url;
  if (auto ok = validate_source_url(key, url); !ok) return invalid(ok.error());
  out.source =
      ServerSource{feed_url ? ServerSource::Kind::Feed : ServerSource::Kind::Index, std::move(url)};
  return {};
}

json::Status read_value(const json::Value& v, ServersConfig& out) {
  // servers and bootstrapped_factory keep their defaults when absent or null; factory must be
  // present.
  return json::read_record(
      v, "ServersConfig",
      {json::field("factory", out.factory), json::field_or_default_on_null("servers", out.servers),
       json::field_or_default_on_null("bootstrapped_factory", out.bootstrapped_factory)},
      json::DuplicateKeys::Any);
}

std::expected<ServersConfig, json::JsonError> parse_servers_config(std::string_view text) {
  return json::parse_as<ServersConfig>(text);
}

std::string serialize_servers_config(const ServersConfig& config) {
  const FactoryServerEntry& f = config.factory;
  json::Value factory = json::ObjectBuilder()
                            .add("id", f.id)
                            .add("base_url", f.base_url)
                            .add("known_public_key", f.known_public_key)
                            .add("priority", f.priority)
                            .add("enabled", f.enabled)
                            .build();
  json::Array servers;
  for (const ServerEntry& s : config.servers) {
    json::ObjectBuilder b;
    b.add("id", s.id);
    // Only the key for the source kind is written, so the document reads back with exactly one
    // URL.
    b.add(s.source.kind == ServerSource::Kind::Feed ? "feed_url" : "index_url", s.source.url);
    b.add("known_public_key", s.known_public_key)
        .add("priority", s.priority)
        .add("enabled", s.enabled)
        .add("required", s.required);
    servers.push_back(b.build());
  }
  json::ObjectBuilder doc;
  doc.add("factory", factory).add("servers", servers);
  // Absent and false read back the same, so the marker is written only when true.
  if (config.bootstrapped_factory) doc.add("bootstrapped_factory", true);
  return json::write_pretty(doc.build());
}

std::expected<void, std::string> validate_source_url(std::string_view name, std::string_view text) {
  // File URLs are accepted only in the form that the fetcher reads byte for byte: "file://"
  // then an absolute path used as written (no host, no escapes, no query, no fragment). The
  // check comes first so that a "file:" text of another form gets this message, also one that
  // the URL parser refuses with a reason of its own.
  std::string scheme(text.substr(0, text.find(':')));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool plain_file =
      text.starts_with("file:///") && text.find_first_of("%?#") == std::string_view::npos;
  std::string file_message = quoted(name, text) + " must be an absolute file:///\u2026 path";
  // The ':' test keeps a colon-less text such as "file" out of this branch, and the parser then
  // refuses it as relative.
  if (scheme == "file" && text.find(':') != std::string_view::npos && !plain_file)
    return std::unexpected(file_message);

  auto url = platform::url::parse_absolute(text);
  if (!url)
    return std::unexpected(quoted(name, text) +
                           " is not an absolute http(s):// or file:// URL: " + url.error());
  // For http and https only a non-empty host is required; the URL text itself is kept as written.
  if (url->scheme == "http" || url->scheme == "https") {
    if (!url->host || url->host->empty())
      return std::unexpected(quoted(name, text) + " has no host");
    return {};
  }
  if (url->scheme == "file") {
    // The fetcher opens the bytes after "file://": the parser's path must name the same file
    // (no tab or line break it drops, no "." or ".." it folds, no backslash it turns around).
    if (!plain_file || (url->host && !url->host->empty()) || !url->path.starts_with('/') ||
        platform::url::percent_decode(url->path) != text.substr(7))
      return std::unexpected(file_message);
    return {};
  }
  return std::unexpected(quoted(name, text) + " has unsupported scheme '" + url->scheme +
                         "' (expected http, https, or file)");
}

std::filesystem::path default_servers_config_path(
    const std::filesystem::path& runtime,
    const std::optional<std::filesystem::path>& explicit_default) {
  // Appends to the native string, so "/etc/s.json" becomes "/etc/s.json.default"; the extension is
  // not replaced.
  if (explicit_default) return *explicit_default;
  return std::filesystem::path(runtime.native() + ".default");
}

}  // namespace tep_nix
