#!/usr/bin/env bash
# Install the Debian 12 packages Mendwell needs.
#
#   scripts/deps.sh          what building, testing and fuzzing need (all)
#   scripts/deps.sh demo     only what building and running the window and the
#                            tool need (scripts/demo.sh: a first look is quicker)
#
# Only packages that are not installed yet are installed; `apt-get update`
# runs only when something has to be installed.
set -euo pipefail

# The lists of required packages. Add new dependencies here.
DEMO_PACKAGES=(
  build-essential
  cmake
  ninja-build
  pkg-config
  libinih-dev
  libxxhash-dev
  libsodium-dev
  libcli11-dev
  nlohmann-json3-dev
  libfmt-dev
  qt6-base-dev
  fonts-liberation
  # The build files name the test framework, so configuring needs it.
  libgtest-dev
  libgmock-dev
)
TEST_PACKAGES=(
  git
  libbenchmark-dev
  sqlite3
  xvfb
  xauth
  xdotool
  clang
  libclang-rt-14-dev
)

PACKAGES=("${DEMO_PACKAGES[@]}")
[[ "${1:-all}" == demo ]] || PACKAGES+=("${TEST_PACKAGES[@]}")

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
