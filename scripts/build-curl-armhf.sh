#!/usr/bin/env bash
# Builds a static libcurl for armhf from Debian's curl source package, with HTTP and HTTPS only.
# Debian's own libcurl.a cannot be linked statically: its optional plugins (Kerberos, p11-kit,
# SASL) have no static archives.
#
#   scripts/build-curl-armhf.sh [PREFIX]     default PREFIX: build/curl-armhf
#
# PREFIX receives include/curl/*.h and lib/libcurl.a (pass it to CMake as TEP_CURL_STATIC_DIR).
# The result is kept, keyed by the curl version and the configure flags, in PREFIX and in a
# cache outside the clone (TEP_BUILD_CACHE, default /var/cache/tep-build), so later runs and
# fresh clones on this machine reuse it instead of building again.
. "$(dirname "$0")/lib.sh"
prefix=${1:-$top/build/curl-armhf}
case $prefix in /*) ;; *) prefix=$top/$prefix ;; esac
cache_root=${TEP_BUILD_CACHE:-/var/cache/tep-build}/curl-armhf
host=arm-linux-gnueabihf
recipe=1  # bump when this script's way of building changes

configure_flags=(
  --host=$host --disable-shared --enable-static
  --with-openssl --with-zlib
  --without-ca-bundle --without-ca-path --without-ca-fallback
  --enable-threaded-resolver --enable-ipv6
  --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp
  --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb
  --disable-smtp --disable-gopher --disable-mqtt --disable-manual
  --without-brotli --without-zstd --without-nghttp2 --without-nghttp3 --without-ngtcp2
  --without-quiche --without-libidn2 --without-libpsl --without-librtmp --without-libssh2
  --without-libssh --without-gssapi --without-libgsasl --without-hyper --without-msh3
)

# The version Debian ships for the host: the armhf library then matches the host's headers.
version=$(dpkg-query -W -f='${source:Version}' libcurl4-openssl-dev 2>/dev/null || true)
key=$( {
  echo "recipe $recipe"
  echo "curl $version"
  printf '%s\n' "${configure_flags[@]}"
  $host-gcc --version | head -n1
  dpkg-query -W -f='${Version}\n' libssl-dev:armhf zlib1g-dev:armhf 2>/dev/null || true
} | sha256sum | cut -c1-16)

# One build at a time per prefix (the test command and the release script may run together).
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9

have() { [ -f "$1/lib/libcurl.a" ] && [ -f "$1/include/curl/curl.h" ] && [ "$(cat "$1/.key" 2>/dev/null)" = "$key" ]; }

if have "$prefix"; then
  echo "libcurl for armhf: $prefix (up to date)"
  exit 0
fi
if have "$cache_root/$key"; then
  rm -rf "$prefix.new" && mkdir -p "$(dirname "$prefix")"
  cp -a "$cache_root/$key" "$prefix.new"
  rm -rf "$prefix" && mv "$prefix.new" "$prefix"
  echo "libcurl for armhf: $prefix (from $cache_root/$key)"
  exit 0
fi

mkdir -p "$(dirname "$prefix")"
work=$(mktemp -d "$(dirname "$prefix")/curl-armhf.work.XXXXXX")
log=$(dirname "$prefix")/curl-armhf.log
: >"$log"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "building libcurl for armhf failed: $1 (last lines of the log follow)" >&2
  tail -n 40 "$log" >&2 || true
  exit 1
}

echo "building libcurl for armhf (curl ${version:-latest}; log $log)"

# A private apt configuration with deb-src lines: the machine's sources and lists stay as they are.
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mirror=${TEP_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${TEP_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
cat >"$apt_dir/sources.list" <<LIST
deb-src [signed-by=$keyring] $mirror bookworm main
deb-src [signed-by=$keyring] $mirror bookworm-updates main
deb-src [signed-by=$keyring] $security bookworm-security main
LIST
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
)
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" -qq update >>"$log" 2>&1 || fail "apt-get update of the deb-src lists"

src=$work/src
mkdir -p "$src"
(cd "$src" && { apt-get "${apt_opts[@]}" -qq source "curl=$version" ||
                apt-get "${apt_opts[@]}" -qq source curl; }) >>"$log" 2>&1 ||
  fail "apt-get source curl"
tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n1)
[ -n "$tree" ] || fail "no unpacked curl source tree"

stage=$work/stage
(
  cd "$tree"
  export PKG_CONFIG_LIBDIR=/usr/lib/$host/pkgconfig:/usr/share/pkgconfig
  export PKG_CONFIG_PATH=
  ./configure --prefix="$stage" "${configure_flags[@]}" \
    CC=$host-gcc AR=$host-ar RANLIB=$host-ranlib \
    CFLAGS="-Os -ffunction-sections -fdata-sections"
  make -C lib -j "${TEP_JOBS:-4}"
  make -C lib install
  make -C include install
) >>"$log" 2>&1 || fail "configure or make"

rm -rf "$stage/lib/pkgconfig" "$stage/lib/libcurl.la" "$stage/share"
echo "$key" >"$stage/.key"
echo "$(basename "$tree") ${configure_flags[*]}" >"$stage/.build-info"

# Publish into the shared cache first (atomically; a missing or read-only cache is not an error).
if mkdir -p "$cache_root" 2>/dev/null && cp -a "$stage" "$cache_root/.$key.$$" 2>/dev/null; then
  mv -T "$cache_root/.$key.$$" "$cache_root/$key" 2>/dev/null || rm -rf "$cache_root/.$key.$$"
fi
rm -rf "$prefix"
mv "$stage" "$prefix"
echo "libcurl for armhf: $prefix (built)"
