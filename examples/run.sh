#!/usr/bin/env bash
# The built-in example: an overlay applied with a backup and applied back, an init tarball
# signed, and the package manager at work: a signed binary cache, a package index and a firmware
# feed served on 127.0.0.1, the server registered, packages installed and upgraded with
# `upgrade`, a staged generation activated. The package manager runs in a private mount
# namespace with its own /nix; nothing of the machine outside it changes.
set -euo pipefail
build=$(cd "${1:-build/host}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
orv=$build/open/orv-tools/src/orv-tools
tep=$build/tep-nix/src/bin/cli/tep-nix-cli
work=$(mktemp -d "${TMPDIR:-/tmp}/orv-example.XXXXXX")
server=
made_nix=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  if [ -n "$made_nix" ]; then rmdir /nix; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== orv-tools copy: overlay with removal list and backup =="
cp -a "$here/device-root" "$work/dest"
cp -a "$here/device-root" "$work/original"
"$orv" copy --backup-dir "$work/backup" "$here/overlay" "$work/dest"
(cd "$work/dest" && find . -mindepth 1 | sort)
echo "-- backup removal list:"
cat "$work/backup/remove.list"; echo
echo "== orv-tools copy: the backup applied back =="
"$orv" copy "$work/backup" "$work/dest"
diff -r "$work/original" "$work/dest" && echo "destination restored exactly"

echo "== tep-nix-cli sign-init-tarball =="
openssl genpkey -algorithm ed25519 -outform DER -out "$work/key.der" 2>/dev/null
openssl pkey -inform DER -in "$work/key.der" -pubout -outform DER -out "$work/pub.der" 2>/dev/null
seed=$(tail -c 32 "$work/key.der" | od -An -tx1 | tr -d ' \n')
pub=$(tail -c 32 "$work/pub.der" | od -An -tx1 | tr -d ' \n')
printf 'example-1:%s' "$(printf '%s%s' "$seed" "$pub" | xxd -r -p | base64 -w0)" > "$work/secret.key"
tar -C "$here/overlay" -czf "$work/init-tarball.tar.gz" rootfs
"$tep" sign-init-tarball --secret-key "$work/secret.key" "$work/init-tarball.tar.gz"

if [ "$(id -u)" -ne 0 ] || ! command -v nix-store >/dev/null; then
  echo "== tep-nix-cli upgrade: skipped (needs root for a private /nix, and nix-store) =="
  exit 0
fi

echo "== a signed binary cache built with the Nix tools, served on 127.0.0.1 =="
cache_tool=$here/../tests/blackbox/nix_cache.py
/usr/bin/python3 "$cache_tool" build "$work/fixture"
path_of() { awk -v n="$1" -v v="$2" '$1 == n && $2 == v { print $3 }' "$work/fixture/store-paths"; }
index() {  # index NAME-VERSION... : the package index the server offers
  local entries="" sep="" nv
  for nv in "$@"; do
    entries="$entries$sep{\"name\": \"${nv%-*}\", \"version\": \"${nv##*-}\", \"store_path\": \"$(path_of "${nv%-*}" "${nv##*-}")\"}"
    sep=", "
  done
  printf '{"version": 1, "indexes": [], "caches": [], "packages": [%s]}\n' "$entries" \
    > "$work/www/nix-package-index.v1.json"
}
mkdir -p "$work/www" "$work/conf" "$work/etc"
ln -s "$work/fixture/cache" "$work/www/cache"
index core-1.0 hello-1.0 greeter-1.0
/usr/bin/python3 "$cache_tool" serve "$work/www" > "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url=http://127.0.0.1:$(cat "$work/port")
printf '{"version": 1, "entries": [{"orv_version": "demo-1", "download_url": "%s/unused.tar", "profile_path": "/nix/var/nix/gcroots/profiles/tep", "index_url": "%s/nix-package-index.v1.json"}]}\n' \
  "$url" "$url" > "$work/www/nix-package-feed.v1.json"
echo "cache $url/cache (key $(cat "$work/fixture/key.pub")), feed $url/nix-package-feed.v1.json for firmware demo-1"
echo "index: core 1.0, hello 1.0, greeter 1.0 (greeter refers to libgreet)"

# The Nix tools read only this configuration; register-server adds the cache and its key.
printf 'build-users-group =\nsubstituters =\nsandbox = false\n' > "$work/conf/nix.conf"
export tep url work
export -f path_of index
export NIX_CONF_DIR=$work/conf XDG_CACHE_HOME=$work/xdg LOG_FILTER=tep_nix_cli_diagnostic=info
unset NIX_REMOTE NIX_STORE_DIR NIX_STATE_DIR NIX_LOG_DIR
# The mount point of the private /nix; removed again when this script made it.
if [ ! -e /nix ]; then mkdir /nix; made_nix=1; fi
unshare -m --propagation private bash -euo pipefail -c '
mount -t tmpfs tmpfs /nix
profile=/nix/var/nix/gcroots/profiles/tep
servers=$work/etc/servers.json

echo "== tep-nix-cli register-server =="
"$tep" register-server --servers-config "$servers" --nix-conf "$NIX_CONF_DIR/nix.conf" \
  --id demo --feed-url "$url/nix-package-feed.v1.json" --factory-base-url "$url" \
  --index-public-key "demo-index-1:unused" --cache-url "$url/cache" \
  --cache-public-key "$(cat "$work/fixture/key.pub")"
echo "-- nix.conf:"; cat "$NIX_CONF_DIR/nix.conf"

echo "== tep-nix-cli upgrade --install core --install hello --install greeter =="
"$tep" upgrade --servers-config "$servers" --firmware demo-1 \
  --install core --install hello --install greeter > "$work/out"
echo "-- new generation: $(cat "$work/out")"
echo "-- activation program ran: $(cat "$profile/activations")"
echo "-- current -> $(readlink "$profile/current"); hello says: $("$profile/current/bin/hello")"
echo "-- greeter says: $("$profile/current/bin/greeter" world)"

echo "== tep-nix-cli list-packages =="
"$tep" list-packages

echo "== the index gains core 2.0 and hello 2.0 =="
index core-1.0 core-2.0 hello-1.0 hello-2.0 greeter-1.0

echo "== tep-nix-cli upgrade --no-activate =="
"$tep" upgrade --servers-config "$servers" --firmware demo-1 --no-activate > "$work/out"
echo "-- built $(cat "$work/out"); current still -> $(readlink "$profile/current")"

echo "== tep-nix-cli activate --generation latest =="
"$tep" activate --generation latest
echo "-- current -> $(readlink "$profile/current"); hello says: $("$profile/current/bin/hello")"
echo "-- activation program ran: $(tail -n 1 "$profile/activations")"

echo "== tep-nix-cli list-packages --format json =="
"$tep" list-packages --format json; echo

echo "== tep-nix-cli upgrade, nothing left to do: stdout stays empty =="
"$tep" upgrade --servers-config "$servers" --firmware demo-1 > "$work/out"
echo "-- stdout: $(wc -c < "$work/out") bytes"
'
echo "== done: the private /nix is gone; the server is stopped on exit =="
