# What the scripts share; each sources it first:  . "$(dirname "$0")/lib.sh"
# Sets strict mode, moves to the top of the tree and sets $top.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
top=$(pwd)

# Runs a command as root: directly when we are root, through sudo otherwise.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Prints the Debian packages among the arguments that are not installed, one a line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

apt_install() {
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "$@"
}

# ccache hits across clones of the tree (CI builds a fresh clone on the same machine).
use_ccache() {
  export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
}

# Fails with a message unless every program listed in <build dir>/tep-programs.txt is a static
# armv7 executable.
check_static_armv7() {  # build dir
  local name path description status=0
  while read -r name path; do
    description=$(file -b "$path")
    if [[ $description != "ELF 32-bit LSB executable, ARM, EABI5"* ||
          $description != *"statically linked"* ]]; then
      echo "$name is not a static armv7 executable: $description" >&2
      status=1
    fi
  done <"$1/tep-programs.txt"
  return "$status"
}
