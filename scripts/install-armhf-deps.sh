#!/usr/bin/env bash
# Installs what the armhf (device) build needs: the Debian cross toolchain, qemu to run the ARM
# test binaries, and the static archives of the :armhf -dev packages. Installing the :armhf
# packages upgrades the host's libc6 and libssl3 in lockstep with them; that is expected.
# Re-running it is fast: apt-get runs only when something is missing.
. "$(dirname "$0")/lib.sh"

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
  as_root dpkg --add-architecture armhf
  added_arch=1
fi

mapfile -t missing < <(missing_packages "${packages[@]}")
if ((${#missing[@]})); then
  if ((added_arch)) || [ ! -d /var/lib/apt/lists ] || ! ls /var/lib/apt/lists/*_binary-armhf_Packages >/dev/null 2>&1; then
    as_root apt-get update -qq
  fi
  apt_install "${missing[@]}" || { as_root apt-get update -qq && apt_install "${missing[@]}"; }
fi
