#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Re-running it is fast: it calls
# apt-get only when a package is missing.
. "$(dirname "$0")/lib.sh"

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libzstd-dev libidn2-dev
  ca-certificates openssl xxd python3 python3-pytest
  # commands the tests run: gzip and zstd check rotated logs, mount and unshare make private
  # namespaces, openssl makes test keys and certificates, strace watches the durable writes,
  # git checks the removal-list patterns, time measures the peak memory of a download
  gzip zstd mount strace git time
  # the independent URL parser that the URL tests compare with (`new URL(...)`)
  nodejs
  nix-bin util-linux e2fsprogs iproute2 procps
  # killall: the kill by name that a watchdog sends, in the hook tests; BusyBox's killall, a
  # firmware's, also matches a process by its executable's name
  psmisc busybox
  # the peers that bench/run.sh measures the programs against
  socat rsync time
)
# Extra package lists of other build flavours (the armhf build adds its own).
packages+=("$@")

mapfile -t missing < <(missing_packages "${packages[@]}")
if ((${#missing[@]})); then
  as_root apt-get update -qq
  apt_install "${missing[@]}"
fi
