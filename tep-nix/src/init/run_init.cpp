/*
 * Carries out the init command: it refuses a wipe over a mounted /nix, prepares the data
 * partition, and only tidies leftovers when a complete store is already there. Otherwise install
 * takes one of two roads. Both hold the init lock, repeat the existing-store check under it
 * through clear_the_way, and end in extract_and_promote_store. The local road checks the caller's
 * tarball; the feed road reads the factory entry, fetches and checks the feed entry, downloads the
 * tarball into download_dir and verifies its signature. The result is the installed profile path,
 * or none when nothing was installed.
 */
#include "tep-nix/src/init/run_init.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/core/text.hpp"
#include "platform/fs/fs.hpp"
#include "platform/http/http.hpp"
#include "platform/log/logger.hpp"
#include "tep-nix/src/index/documents.hpp"
#include "tep-nix/src/index/fetch.hpp"
#include "tep-nix/src/index/upgrade_sources.hpp"
#include "tep-nix/src/init/download.hpp"
#include "tep-nix/src/init/init_lock.hpp"
#include "tep-nix/src/init/profile_path.hpp"
#include "tep-nix/src/init/staging.hpp"
#include "tep-nix/src/partition/mount_table.hpp"
#include "tep-nix/src/partition/prepare.hpp"
#include "tep-nix/src/servers_config/servers_config.hpp"
#include "tep-nix/src/signature/signature.hpp"
#include "tep-nix/src/store/promoted_store.hpp"

namespace tep_nix {

namespace {

using Kind = InitError::Kind;
using Path = std::filesystem::path;
template <class T>
using InitResult = std::expected<T, InitError>;

constexpr std::string_view kCliTarget = "tep_nix_cli";
constexpr std::string_view kNixMountPoint = "/nix";
constexpr std::string_view kTarballName = "init-tarball.tar.gz";

// A client that cannot be built from these fixed settings is a programming error, so it is thrown
// instead of returned.
platform::http::Client expect_http_client(platform::Result<platform::http::Client> built) {
  if (!built) throw std::logic_error("BUG: failed to build HTTP client");
  return std::move(*built);
}

// The wipe check before the partition is looked at: a plain message, not an InitError.
platform::Result<void> refuse_wipe_of_mounted_store(bool wipe) {
  if (!wipe) return {};
  auto mounted = is_mount_point(Path(kNixMountPoint));
  if (!mounted) return platform::fail(mounted.error());
  if (*mounted)
    return platform::fail(
        platform::MessageError("refusing to wipe the store: /nix is an active mount"));
  return {};
}

void report_existing_store() {
  platform::log::text_logger().info(kCliTarget, "store already initialized");
}

// Only the feed road downloads: a local tarball is the caller's file, wherever it lies.
void drop_downloaded_tarball(const InitOptions& o) {
  // The removal result is dropped: a tarball that cannot be removed does not fail the run.
  if (!o.tarball) (void)remove_path_if_exists(o.download_dir / kTarballName);
}

bool downloaded_tarball_present(const InitOptions& o) {
  if (o.tarball) return false;
  auto st = platform::maybe_lstat(o.download_dir / kTarballName);
  // A lookup that fails counts as present, like any entry found, so only a clear absence lets
  // tidy_beside_store skip the lock.
  return !st || *st;
}

// A run killed after it promoted its store leaves its staging directory or its tarball beside
// the complete store, where no later run would look again. They go under the lock, since a
// running initialisation owns them; the store itself is not touched.
InitResult<void> tidy_beside_store(const InitOptions& o) {
  // Both checks run before locking, so the usual case of a clean complete store takes no lock.
  if (!store_staging_present(o.data_dir) && !downloaded_tarball_present(o)) return {};
  auto lock = acquire_init_lock(o.data_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto r = remove_stale_store_staging(o.data_dir); !r) return r;
  drop_downloaded_tarball(o);
  return {};
}

// Under the lock, before anything of a new store is put down. False when there is nothing to
// do: the existing-store check ran before the lock, and a run holding it meanwhile may have
// completed a store.
InitResult<bool> clear_the_way(const InitOptions& o) {
  if (auto r = guard_wipe_not_mounted(o.wipe); !r) return std::unexpected(std::move(r.error()));
  if (auto r = remove_stale_store_staging(o.data_dir); !r)
    return std::unexpected(std::move(r.error()));
  // With wipe the existing store is replaced, so there is always work. Without it, a store
  // promoted by another run while this one waited for the lock ends the run, and its downloaded
  // tarball is dropped.
  if (o.wipe || !promoted_store_exists(o.data_dir)) return true;
  report_existing_store();
  drop_downloaded_tarball(o);
  return false;
}

// The profile path of the installed store; none when a complete store turned up meanwhile.
using Installed = std::optional<std::string>;

// The given tarball must be a regular file that can be read. It is opened without blocking, so
// that a FIFO at the name cannot hold the run (and the lock) for ever.
InitResult<void> check_local_tarball(const Path& tarball) {
  auto unavailable = [&](const platform::OsError& e) {
    return std::unexpected(InitError(Kind::TarballUnavailable, {platform::display_path(tarball)},
                                     platform::share(e)));
  };
  auto fd = platform::open_fd(tarball, O_RDONLY | O_NONBLOCK);
  if (!fd) return unavailable(fd.error());
  auto st = platform::stat_fd(fd->get());
  if (!st) return unavailable(st.error());
  // A directory is reported as EISDIR; any other non-regular type (FIFO, device, socket) is
  // reported as EINVAL.
  if (S_ISDIR(st->st_mode)) return unavailable(platform::OsError(EISDIR));
  if (!S_ISREG(st->st_mode)) return unavailable(platform::OsError(EINVAL));
  return {};
}

InitResult<Installed> local_road(const InitOptions& o) {
  auto lock = acquire_init_lock(o.data_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  const Path& tarball = *o.tarball;
  // The tarball is checked under the lock but before clear_the_way touches the data directory, so
  // an unusable tarball leaves that directory as it was.
  if (auto r = check_local_tarball(tarball); !r) return std::unexpected(std::move(r.error()));
  auto needed = clear_the_way(o);
  if (!needed) return std::unexpected(std::move(needed.error()));
  if (!*needed) return std::nullopt;
  if (auto r = extract_and_promote_store(tarball, o.data_dir, o.wipe); !r)
    return std::unexpected(std::move(r.error()));
  // run_init throws for a local tarball without profile_path, so this dereference always has a
  // value.
  return *o.profile_path;
}

// What the feed road takes from the registry's factory entry and the command line before it
// locks.
struct Factory {
  std::string firmware;
  std::string base_url;
  std::optional<std::string> trusted_key;  // none: --no-verify-signature
};

// Config and firmware errors come back as plain platform errors, not InitErrors. Without a
// firmware option, the version is read from kFirmwareVersionPath.
platform::Result<Factory> read_factory(const InitOptions& o) {
  auto config = load_servers_config_required(
      o.servers_config, default_servers_config_path(o.servers_config, o.default_servers_config));
  if (!config) return platform::fail(std::move(config.error()));
  Factory t;
  if (o.firmware) {
    t.firmware = *o.firmware;
  } else {
    auto read = read_firmware_version(Path(kFirmwareVersionPath));
    if (!read) return std::unexpected(read.error());
    t.firmware = std::move(*read);
  }
  t.base_url = config->factory.base_url;
  if (o.no_verify_signature) {
    platform::log::text_logger().warn(kCliTarget,
                                      "init tarball signature verification disabled by "
                                      "--no-verify-signature; trusting the transport alone");
  } else {
    // An empty trusted_key is what turns off both the signature requirement in check_entry and the
    // check in verify.
    t.trusted_key = config->factory.known_public_key;
  }
  return t;
}

InitResult<PackageFeedEntry> feed_entry(const platform::http::Client& client, const Factory& t) {
  const std::string url = feed_url_for_base(t.base_url);
  auto body = fetch_package_feed(client, url);
  if (!body) return std::unexpected(std::move(body.error()));
  auto feed = parse_package_feed(*body);
  *body = {};
  if (!feed)
    return std::unexpected(InitError(Kind::PackageFeedParse, {url}, platform::share(feed.error())));
  if (auto v = validate_package_feed(url, *feed); !v)
    return std::unexpected(InitError(Kind::InvalidPackageFeed, {url}, platform::share(v.error())));
  // A missing entry's error carries the firmware version, not the feed URL; a found entry is
  // copied out.
  auto entry = find_feed_entry(url, *feed, t.firmware);
  if (!entry) return std::unexpected(InitError(Kind::MissingPackageFeedEntry, {t.firmware}));
  return **entry;
}

// Everything about the entry that can be refused before its tarball is requested.
InitResult<void> check_entry(const PackageFeedEntry& entry, const Factory& t) {
  // The refused path goes into the error with its control characters escaped.
  if (!is_usable_profile_path(entry.profile_path))
    return std::unexpected(
        InitError(Kind::InvalidProfilePath,
                  {t.firmware, platform::escape_controls(entry.profile_path, false)}));
  if (!t.trusted_key) return {};
  // A configured key that does not parse is refused here, before any tarball bytes are fetched.
  if (auto key = parse_trusted_key(*t.trusted_key); !key)
    return std::unexpected(
        InitError(Kind::SignatureVerificationFailed, {}, platform::share(std::move(key.error()))));
  if (!entry.signature) return std::unexpected(InitError(Kind::MissingSignature, {t.firmware}));
  return {};
}

InitResult<void> verify(const Path& tarball, const Sha256Digest& digest,
                        const PackageFeedEntry& entry, const Factory& t) {
  if (!t.trusted_key) return {};
  // *entry.signature has a value here, because check_entry refuses an entry without one whenever a
  // key is set.
  auto checked = verify_init_tarball_signature(*t.trusted_key, digest, *entry.signature);
  if (checked) return {};
  (void)platform::remove_file(tarball);
  return std::unexpected(InitError(Kind::SignatureVerificationFailed, {},
                                   platform::share(std::move(checked.error()))));
}

InitResult<Installed> download_and_install(const platform::http::Client& client,
                                           const InitOptions& o, const Factory& t,
                                           TransferProgressSink* sink) {
  // Stale staging is removed and the store check is repeated before the feed is even fetched.
  auto needed = clear_the_way(o);
  if (!needed) return std::unexpected(std::move(needed.error()));
  if (!*needed) return std::nullopt;
  auto entry = feed_entry(client, t);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto r = check_entry(*entry, t); !r) return std::unexpected(std::move(r.error()));
  // A download directory that cannot be created is reported as WriteFailed, like a failed write of
  // the tarball.
  if (auto made = platform::create_dir_all(o.download_dir, 0777); !made)
    return std::unexpected(InitError(Kind::WriteFailed, {}, platform::share(made.error())));
  const Path tarball = o.download_dir / kTarballName;
  auto digest = download_tarball(client, entry->download_url, tarball, sink);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (auto r = verify(tarball, *digest, *entry, t); !r)
    return std::unexpected(std::move(r.error()));
  // The sink is finished only after the signature passes; earlier failures return without calling
  // finish.
  if (sink) sink->finish();
  if (auto r = extract_and_promote_store(tarball, o.data_dir, o.wipe); !r)
    return std::unexpected(std::move(r.error()));
  (void)platform::remove_file(tarball);
  return std::move(entry->profile_path);
}

platform::Result<Installed> feed_road(const InitOptions& o, TransferProgressSink* sink) {
  auto factory = read_factory(o);
  if (!factory) return std::unexpected(factory.error());
  using namespace std::chrono;
  // There is no total timeout: a large tarball may take as long as it keeps moving. It is limited
  // only by the connect timeout and the 60-second stall limit, which DownloadStalled's message
  // quotes.
  auto client = expect_http_client(platform::http::Client::build(
      {.total_timeout = std::nullopt,
       .connect_timeout = duration_cast<milliseconds>(kConnectTimeout),
       .stall_timeout = duration_cast<milliseconds>(kDownloadStallLimit),
       .extra_roots_pem = {}}));
  // The lock is taken only after the config is read and the client built, so those failures never
  // hold it.
  auto lock = acquire_init_lock(o.data_dir);
  if (!lock) return platform::fail(std::move(lock.error()));
  auto installed = download_and_install(client, o, *factory, sink);
  if (!installed) return platform::fail(std::move(installed.error()));
  return std::move(*installed);
}

platform::Result<Installed> install(const InitOptions& o, TransferProgressSink* sink) {
  if (!o.tarball) return feed_road(o, sink);
  auto local = local_road(o);
  if (!local) return platform::fail(std::move(local.error()));
  return std::move(*local);
}

}  // namespace

// The InitError form of refuse_wipe_of_mounted_store, run again under the lock by clear_the_way; a
// failed mount check becomes MountCheckFailed with /nix.
InitResult<void> guard_wipe_not_mounted(bool wipe) {
  if (!wipe) return {};
  auto mounted = is_mount_point(Path(kNixMountPoint));
  if (!mounted)
    return std::unexpected(
        InitError(Kind::MountCheckFailed, {std::string(kNixMountPoint)}, mounted.error()));
  if (*mounted)
    return std::unexpected(InitError(Kind::StoreMounted, {std::string(kNixMountPoint)}));
  return {};
}

platform::Result<std::optional<std::string>> run_init(const InitOptions& o,
                                                      TransferProgressSink* sink) {
  // A local tarball without its profile path is a caller bug, so it is thrown rather than
  // returned.
  if (o.tarball && !o.profile_path)
    throw std::logic_error("BUG: init with a local tarball needs its profile path");
  if (auto r = refuse_wipe_of_mounted_store(o.wipe); !r) return std::unexpected(r.error());
  if (auto r = prepare_data_partition(o.data_partition, o.data_dir); !r)
    return std::unexpected(r.error());
  // This check runs unlocked: a store found here still gets its leftovers tidied, and one that
  // appears only later is caught again under the lock in clear_the_way.
  if (!o.wipe && promoted_store_exists(o.data_dir)) {
    report_existing_store();
    if (auto r = tidy_beside_store(o); !r) return platform::fail(std::move(r.error()));
    return std::nullopt;
  }
  return install(o, sink);
}

}  // namespace tep_nix
