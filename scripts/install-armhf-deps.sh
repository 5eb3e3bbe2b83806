#!/usr/bin/env bash
# Installs what the armhf (device) build needs: the Debian cross toolchain, qemu to run the ARM
# test binaries, and the static archives of the :armhf -dev packages. Installing the :armhf
# packages upgrades the host's libc6 and libssl3 in lockstep with them; that is expected.
# Re-running it is fast: apt-get runs only when something is missing.
set -euo pipefail

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

packages=(
  crossbuild-essential-armhf qemu-user-static
  libssl-dev:armhf zlib1g-dev:armhf libzstd-dev:armhf
  # libidn2.a needs libunistring.a, which its -dev package does not pull in
  libidn2-dev:armhf libunistring-dev:armhf
  # curl's source package is unpacked with dpkg-source; GoogleTest is built from its sources;
  # `file` checks the binaries
  dpkg-dev googletest file
)

added_arch=0
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  "${sudo_cmd[@]}" dpkg --add-architecture armhf
  added_arch=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if ((added_arch)) || [ ! -d /var/lib/apt/lists ] || ! ls /var/lib/apt/lists/*_binary-armhf_Packages >/dev/null 2>&1; then
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    { "${sudo_cmd[@]}" apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; }
fi
