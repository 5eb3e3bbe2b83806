#!/bin/sh
# Builds a small signed binary cache for tests against the real Nix tools, in FIXTURE_DIR:
#   cache/            a file:// binary cache with four packages, signed with key.sec
#   key.sec, key.pub  the signing key "tep-test-1" (reused when present)
#   other.pub         a second public key that signed nothing (for "untrusted" tests)
#   store-paths       lines "name version path": libgreet 1.0, greeter 1.0, hello 1.0, hello 2.0
#   conf/nix.conf     settings for root without a daemon, build users or network that trust
#                     key.pub and use the cache as the only substituter
# The packages are built in a store of their own under FIXTURE_DIR/build; the machine's /nix
# is never opened. greeter refers to libgreet. Re-running is cheap and changes nothing.
# Usage: make-nix-fixture.sh FIXTURE_DIR
set -eu

if [ $# -ne 1 ]; then
  echo "usage: make-nix-fixture.sh FIXTURE_DIR" >&2
  exit 2
fi
mkdir -p "$1"
FX=$(cd "$1" && pwd)

# Only the nix.conf written here counts: nothing from the environment or from the user's and the
# system's configuration directories.
unset NIX_REMOTE NIX_STORE_DIR NIX_STATE_DIR NIX_LOG_DIR NIX_CONFIG NIX_USER_CONF_FILES
export NIX_CONF_DIR="$FX/build-conf" XDG_CACHE_HOME="$FX/build-cache"
export XDG_CONFIG_HOME="$FX/build-config" XDG_CONFIG_DIRS="$FX/build-config"
mkdir -p "$NIX_CONF_DIR" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME"
cat > "$NIX_CONF_DIR/nix.conf" <<EOF
build-users-group =
substituters =
sandbox = true
sandbox-paths = /bin /usr /lib /lib64?
EOF

cat > "$FX/packages.nix" <<'EOF'
let
  pkg = name: env: script: derivation ({
    inherit name;
    system = builtins.currentSystem;
    builder = "/bin/sh";
    args = [ "-ec" script ];
    PATH = "/usr/bin:/bin";
  } // env);
in rec {
  libgreet = pkg "libgreet-1.0" { } ''
    mkdir -p $out/lib $out/share/libgreet
    echo 'greet() { echo "Hello, $1!"; }' > $out/lib/greet.sh
    echo 'libgreet 1.0: a greeting function' > $out/share/libgreet/README
  '';
  greeter = pkg "greeter-1.0" { inherit libgreet; } ''
    mkdir -p $out/bin $out/share/greeter
    printf '#!/bin/sh\n. %s/lib/greet.sh\ngreet "$@"\n' "$libgreet" > $out/bin/greeter
    chmod 755 $out/bin/greeter
    echo 'greeter 1.0' > $out/share/greeter/README
  '';
  hello1 = pkg "hello-1.0" { } ''
    mkdir -p $out/bin $out/share/hello
    printf '#!/bin/sh\necho "hello 1.0"\n' > $out/bin/hello
    chmod 755 $out/bin/hello
    echo 'hello 1.0' > $out/share/hello/README
  '';
  hello2 = pkg "hello-2.0" { } ''
    mkdir -p $out/bin $out/share/hello
    printf '#!/bin/sh\necho "hello 2.0"\n' > $out/bin/hello
    chmod 755 $out/bin/hello
    echo 'hello 2.0' > $out/share/hello/README
    perl -e 'srand(2); print map { chr(int(rand(256))) } 1..262144' > $out/share/hello/random.bin
    head -c 524288 /dev/zero > $out/share/hello/zeros.bin
  '';
}
EOF

: > "$FX/store-paths.tmp"
outs=""
for entry in "libgreet libgreet 1.0" "greeter greeter 1.0" "hello1 hello 1.0" "hello2 hello 2.0"; do
  set -- $entry
  drv=$(nix-instantiate --store "$FX/build" "$FX/packages.nix" -A "$1")
  out=$(nix-store --store "$FX/build" --realise "$drv")
  echo "$2 $3 $out" >> "$FX/store-paths.tmp"
  outs="$outs $out"
done
mv "$FX/store-paths.tmp" "$FX/store-paths"

if [ ! -f "$FX/key.sec" ]; then
  nix-store --store "$FX/build" --generate-binary-cache-key tep-test-1 "$FX/key.sec" "$FX/key.pub"
fi
if [ ! -f "$FX/other.pub" ]; then
  nix-store --store "$FX/build" --generate-binary-cache-key tep-test-1 "$FX/other.sec" "$FX/other.pub"
fi
nix --extra-experimental-features nix-command copy --from "$FX/build" \
  --to "file://$FX/cache?secret-key=$FX/key.sec&compression=xz" $outs

mkdir -p "$FX/conf"
cat > "$FX/conf/nix.conf" <<EOF
build-users-group =
sandbox = false
substituters =
extra-substituters = file://$FX/cache
extra-trusted-public-keys = $(cat "$FX/key.pub")
EOF
