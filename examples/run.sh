#!/usr/bin/env bash
# The built-in example: an overlay applied with a backup and applied back, an init tarball
# signed and verified, and a package server registered and cleared again.
set -euo pipefail
build=${1:-build/host}
here=$(cd "$(dirname "$0")" && pwd)
orv=$build/open/orv-tools/src/orv-tools
tep=$build/tep-nix/src/bin/cli/tep-nix-cli
work=$(mktemp -d "${TMPDIR:-/tmp}/orv-example.XXXXXX")
trap 'rm -rf "$work"' EXIT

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

echo "== tep-nix-cli register-server / clear-servers =="
"$tep" register-server --servers-config "$work/servers.json" --nix-conf "$work/nix.conf" \
  --id example --index-url https://packages.example.com/nix-package-index.v1.json \
  --factory-base-url https://packages.example.com \
  --index-public-key "packages.example.com-1:$(tail -c 32 "$work/pub.der" | base64 -w0)" \
  --cache-url https://cache.example.com \
  --cache-public-key "cache.example.com-1:$(tail -c 32 "$work/pub.der" | base64 -w0)"
echo "-- servers.json:"; cat "$work/servers.json"; echo
echo "-- nix.conf:"; cat "$work/nix.conf"
"$tep" clear-servers --servers-config "$work/servers.json"
