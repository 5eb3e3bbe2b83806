/*
 * Works out where an upgrade gets its packages and what it must install. With only_indexes set,
 * only the given references are loaded, one after another. Otherwise the enabled servers are
 * fetched in priority order, then the references, each set with a bounded number of transfers, and
 * the child indexes they list are followed breadth first. Every index is trimmed to its packages
 * and merged into one candidate set, and the install names are resolved against that set. A seen
 * set of normalized URLs and a running count keep each document to one load and the total within
 * kMaxIndexes.
 */
#include "tep-nix/src/index/upgrade_sources.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <stdexcept>
#include <unordered_set>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/event.hpp"
#include "platform/log/logger.hpp"
#include "platform/url/url.hpp"
#include "tep-nix/src/index/pending_install.hpp"

namespace tep_nix {

namespace http = platform::http;
using platform::ErrorPtr;

namespace {

constexpr std::string_view kLogTarget = "tep_nix::index";

std::unexpected<ErrorPtr> no_index_configured() {
  return platform::fail(platform::MessageError(std::string(kNoUpgradeIndexMessage)));
}

void warn(std::string_view message, std::initializer_list<platform::log::Field> fields) {
  platform::log::log_event(platform::log::Level::Warn, kLogTarget, message, fields);
}

// What the candidate set needs of an index is its packages; the child list has been queued
// and the caches are not used by an upgrade. Up to 256 indexes are held at once.
void keep_packages_only(PackageIndex& index) {
  index.indexes = {};
  index.caches = {};
}

// Runs `count` fetches, at most kMaxIndexTransfers at a time, and returns their results in
// start order. Each fetch in flight holds a transfer and a document being read; a finished one
// makes room for the next.
template <class T, class Start>
std::vector<FetchResult<T>> fetch_all(const http::Client& client, std::size_t count, Start start) {
  // There is one slot per fetch, filled by index as results arrive in any order. The final loop
  // reads every slot, so it relies on each done callback having run by the time batch.run()
  // returns.
  std::vector<std::optional<FetchResult<T>>> slots(count);
  http::Batch batch(client);
  std::size_t next = 0;
  // This is a std::function so that a completion callback can call it again: each finished fetch
  // starts the next unstarted index, which keeps at most kMaxIndexTransfers in flight.
  std::function<void()> start_next = [&] {
    if (next == count) return;
    std::size_t i = next++;
    start(batch, i, [&slots, &start_next, i](FetchResult<T> r) {
      slots[i] = std::move(r);
      start_next();
    });
  };
  // Primes the window. With fewer fetches than kMaxIndexTransfers, the extra calls return at once
  // because next already equals count.
  for (std::size_t k = 0; k < kMaxIndexTransfers; ++k) start_next();
  batch.run();
  std::vector<FetchResult<T>> out;
  out.reserve(count);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// The key of an index document's URL in the walk's seen set: its URL as the URL parser serializes it,
// which is what a fetch asks for ("HTTP://h/./a" and "http://h/a" are one document). A text
// that is no URL (a local path) is its own key.
std::string seen_key(std::string document) {
  // A text that does not parse keeps its own spelling, so two spellings of one local path count as
  // two documents.
  auto url = platform::url::parse_absolute(document);
  return url ? url->href() : document;
}

bool fetchable_child(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

struct ChildIndex {
  std::string source_id;
  std::uint32_t priority;
  std::string text;
};

// Follows the child indexes of `roots` breadth first and appends each one loaded to
// `records`. `seen` holds index document URLs, starting with those of the roots; `count`
// starts with the number of roots.
platform::Result<void> federated_walk(const http::Client& client,
                                      std::unordered_set<std::string> seen, std::size_t count,
                                      std::vector<FetchedIndex>& records) {
  // A FIFO queue gives breadth-first order. Each child carries the source id and priority of the
  // root that led to it, at any depth.
  std::deque<ChildIndex> queue;
  for (FetchedIndex& root : records) {
    for (std::string& child : root.index.indexes)
      queue.push_back({root.source_id, root.priority, std::move(child)});
    keep_packages_only(root.index);
  }
  while (!queue.empty()) {
    ChildIndex child = std::move(queue.front());
    queue.pop_front();
    // A child that is never fetched for its scheme stands for no document: it keeps its text as
    // written, and the same index listed with a scheme that is fetched still loads.
    bool fetchable = fetchable_child(child.text);
    std::string document = index_document_url(child.text);
    // Only a fetchable text is normalized; any other text is keyed by its document URL as written.
    std::string key = fetchable ? seen_key(std::move(document)) : std::move(document);
    // A repeat is dropped before counting, so a child listed by several indexes counts once.
    if (!seen.insert(std::move(key)).second) continue;
    // Every new key counts, even one whose scheme is skipped or whose fetch then fails. With N
    // roots, the walk admits kMaxIndexes - N new keys before failing the whole resolution.
    if (++count > kMaxIndexes)
      return platform::fail(IndexFetchError(IndexFetchError::Kind::TooManyIndexes,
                                            {platform::Field::number(kMaxIndexes)}));
    if (!fetchable) {
      warn("federated child index has unsupported scheme, skipping",
           {{"base_url", child.text}, {"server_id", child.source_id}});
      continue;
    }
    auto loaded = load_index_reference(child.text, client);
    // A child that fails to load is skipped with a warning, and its own children are never queued.
    if (!loaded) {
      warn("federated index fetch failed, skipping",
           {{"error", loaded.error().message()}, {"server_id", child.source_id}});
      continue;
    }
    auto& log = platform::log::text_logger();
    if (log.enabled(platform::log::Level::Debug, kLogTarget)) {
      std::string commit = loaded->provenance ? loaded->provenance->commit : "none";
      platform::log::Field fields[] = {{"url", index_url_for_base(child.text)},
                                       {"server_id", child.source_id},
                                       {"commit", commit}};
      log.debug(kLogTarget, "fetched federated index", fields);
    }
    for (std::string& grandchild : loaded->indexes)
      queue.push_back({child.source_id, child.priority, std::move(grandchild)});
    keep_packages_only(*loaded);
    // The child's record carries the priority of the root it came from.
    records.push_back(FetchedIndex{child.source_id, std::move(*loaded), child.priority, {}});
  }
  return {};
}

// Loads each reference in turn and fails on the first one that does not load. Records get priority
// 0, and child lists are dropped unwalked, so no federated index is followed in this mode.
platform::Result<std::vector<FetchedIndex>> only_references(
    const http::Client& client, const std::vector<IndexReference>& refs) {
  if (refs.empty()) return no_index_configured();
  std::vector<FetchedIndex> records;
  for (const IndexReference& ref : refs) {
    auto loaded = load_index_reference(ref.location, client);
    if (!loaded) return platform::fail(loaded.error());
    keep_packages_only(*loaded);
    records.push_back(FetchedIndex{ref.id, std::move(*loaded), 0, {}});
  }
  return records;
}

// A firmware version is needed only when some enabled server is feed-sourced. A given firmware
// option is returned as is, and with no feed server the option is returned even if empty; only
// otherwise is the version file read.
platform::Result<std::optional<std::string>> firmware_for(const UpgradeSourceOptions& options,
                                                          const std::vector<ServerEntry>& enabled) {
  bool needed = std::any_of(enabled.begin(), enabled.end(), [](const ServerEntry& s) {
    return s.source.kind == ServerSource::Kind::Feed;
  });
  if (!needed || options.firmware) return options.firmware;
  auto read = read_firmware_version(options.firmware_version_path);
  if (!read) return std::unexpected(read.error());
  return std::optional<std::string>(std::move(*read));
}

// The servers' results in priority order: successes kept, the first required failure ends the
// stage, optional failures warn.
platform::Result<void> judge_servers(const std::vector<ServerEntry>& servers,
                                     std::vector<FetchResult<FetchedIndex>> results,
                                     bool have_references, std::vector<FetchedIndex>& records) {
  std::optional<IndexFetchError> first_optional;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (results[i]) {
      records.push_back(std::move(*results[i]));
      continue;
    }
    IndexFetchError& error = results[i].error();
    if (servers[i].required) return platform::fail(error);
    warn("optional server index fetch failed, degrading",
         {{"error", error.message()}, {"server_id", servers[i].id}});
    if (!first_optional) first_optional = std::move(error);
  }
  // With no records, no references to fall back on and at least one server, every server failed as
  // optional, so first_optional is set and that first failure is returned.
  if (records.empty() && !have_references && !servers.empty())
    return platform::fail(*first_optional);
  return {};
}

platform::Result<std::vector<FetchedIndex>> registry_and_references(
    const UpgradeSourceOptions& options, const http::Client& client,
    const std::vector<IndexReference>& refs) {
  std::filesystem::path runtime =
      options.servers_config.value_or(std::filesystem::path(kDefaultServersConfigPath));
  auto config = load_servers_config_required(
      runtime, default_servers_config_path(runtime, options.default_servers_config));
  if (!config) return platform::fail(config.error());

  std::vector<ServerEntry> enabled;
  for (const ServerEntry& s : config->servers)
    if (s.enabled) enabled.push_back(s);
  // Disabled servers are dropped first, so a config whose servers are all disabled, with no
  // references, fails as unconfigured.
  if (enabled.empty() && refs.empty()) return no_index_configured();

  auto firmware = firmware_for(options, enabled);
  if (!firmware) return std::unexpected(firmware.error());

  // Lower priority values come first; the sort is stable, so servers of equal priority keep their
  // config order.
  std::stable_sort(enabled.begin(), enabled.end(), [](const ServerEntry& a, const ServerEntry& b) {
    return a.priority < b.priority;
  });
  // Checked before any fetch, because the roots alone must fit within kMaxIndexes.
  if (enabled.size() + refs.size() > kMaxIndexes)
    return platform::fail(IndexFetchError(IndexFetchError::Kind::TooManyIndexes,
                                          {platform::Field::number(kMaxIndexes)}));

  std::vector<FetchedIndex> records;
  auto server_results = fetch_all<FetchedIndex>(
      client, enabled.size(), [&](http::Batch& b, std::size_t i, FetchDone<FetchedIndex> done) {
        fetch_server_index(b, enabled[i], *firmware, std::move(done));
      });
  // Servers are judged before references are fetched, so a required server's failure ends
  // resolution without fetching any reference.
  if (auto judged = judge_servers(enabled, std::move(server_results), !refs.empty(), records);
      !judged)
    return std::unexpected(judged.error());

  auto ref_results = fetch_all<FetchedIndex>(
      client, refs.size(), [&](http::Batch& b, std::size_t i, FetchDone<FetchedIndex> done) {
        fetch_index_reference(b, refs[i], std::move(done));
      });
  // References are not optional: any one that fails to load ends resolution.
  for (auto& r : ref_results) {
    if (!r) return platform::fail(r.error());
    records.push_back(std::move(*r));
  }

  // A feed-linked server's index is known only once its feed was read: a failed one adds none.
  std::unordered_set<std::string> seen;
  // Index-sourced servers are keyed by their configured URL, references by their document URL, and
  // loaded records by their location, so a child that normalizes to a root's key is skipped.
  for (const ServerEntry& s : enabled)
    if (s.source.kind == ServerSource::Kind::Index) seen.insert(seen_key(s.source.url));
  for (const IndexReference& r : refs) seen.insert(seen_key(index_document_url(r.location)));
  for (const FetchedIndex& r : records) seen.insert(seen_key(r.location));
  // The count starts with every enabled server and reference, including an optional server whose
  // fetch failed.
  if (auto walked = federated_walk(client, std::move(seen), enabled.size() + refs.size(), records);
      !walked)
    return std::unexpected(walked.error());
  return records;
}

// Names from the install option come first, then the file's names in file order; duplicates are
// kept.
platform::Result<std::vector<std::string>> names_to_install(const UpgradeSourceOptions& options) {
  std::vector<std::string> names = options.install;
  if (!options.install_from) return names;
  auto pending = read_pending_install(*options.install_from);
  if (!pending) return platform::fail(pending.error());
  names.insert(names.end(), std::make_move_iterator(pending->install.begin()),
               std::make_move_iterator(pending->install.end()));
  return names;
}

}  // namespace

http::ClientOptions upgrade_client_options() {
  http::ClientOptions options;
  options.total_timeout = kHttpTimeout;
  return options;
}

std::vector<IndexReference> index_references(const std::vector<std::string>& arguments) {
  std::vector<IndexReference> refs;
  refs.reserve(arguments.size());
  for (std::size_t n = 0; n < arguments.size(); ++n) {
    std::string_view arg = arguments[n];
    auto eq = arg.find('=');
    if (eq != std::string_view::npos && eq > 0 &&
        arg.substr(0, eq).find_first_of(":/") == std::string_view::npos) {
      refs.push_back({std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))});
    } else {
      refs.push_back({"custom-" + std::to_string(n), std::string(arg)});
    }
  }
  return refs;
}

// Reads at most kMaxFirmwareVersionBytes, rejects text that is not UTF-8, and returns it with
// whitespace trimmed; both failures carry the same context naming the path.
platform::Result<std::string> read_firmware_version(const std::filesystem::path& path) {
  std::string context = "failed to read ORV version from " + platform::display_path(path);
  auto text = read_local_bytes(path, kMaxFirmwareVersionBytes);
  if (!text)
    return std::unexpected(platform::context(std::move(context), platform::share(text.error())));
  if (!platform::is_valid_utf8(*text))
    return std::unexpected(platform::context(
        std::move(context),
        platform::share(platform::MessageError("the file is not valid UTF-8 text"))));
  return std::string(platform::trim_ws(*text));
}

platform::Result<UpgradeResolution> resolve_upgrade_sources(const UpgradeSourceOptions& options) {
  std::vector<IndexReference> refs = index_references(options.index);
  auto client = http::Client::build(options.http);
  // A client that cannot be built from these options is treated as a program error and thrown
  // instead of returned.
  if (!client)
    throw std::logic_error("BUG: failed to build HTTP client: " + client.error()->message());

  auto records = options.only_indexes ? only_references(*client, refs)
                                      : registry_and_references(options, *client, refs);
  if (!records) return std::unexpected(records.error());

  UpgradeResolution resolution;
  // Install names are resolved only after every index has merged, against the full candidate set.
  resolution.candidates = merge_index_packages(std::move(*records));
  auto names = names_to_install(options);
  if (!names) return std::unexpected(names.error());
  auto requests = resolve_install_requests(*names, resolution.candidates);
  if (!requests) return platform::fail(requests.error());
  resolution.requests = std::move(*requests);
  return resolution;
}

}  // namespace tep_nix
