#!/usr/bin/env bash
# Install the Debian 12 packages Mendwell needs to build, test and run.
# Only packages that are not installed yet are installed; `apt-get update`
# runs only when something has to be installed.
set -euo pipefail

# The one list of required packages. Add new dependencies here.
PACKAGES=(
  build-essential
  cmake
  ninja-build
  pkg-config
  git
  libinih-dev
  libxxhash-dev
  libsodium-dev
  libcli11-dev
  nlohmann-json3-dev
  libfmt-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  sqlite3
  qt6-base-dev
  fonts-liberation
  xvfb
  xauth
  xdotool
  clang
  libclang-rt-14-dev
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "installed" ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "deps: all ${#PACKAGES[@]} packages already installed"
  exit 0
fi

echo "deps: installing ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  SUDO=()
else
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}"
