#!/usr/bin/env bash
# Installs the Debian packages the build, the server and the tests need;
# only the missing ones are fetched. Usage: scripts/deps.sh [--test] [--browser] [--bench]
set -euo pipefail

PKGS=(cmake ninja-build pkg-config g++ ccache libboost1.81-dev libboost-url1.81-dev
  libboost-json1.81-dev libboost-locale1.81-dev libyaml-cpp-dev libpugixml-dev libmariadb-dev
  libcli11-dev libspdlog-dev libfmt-dev libicu-dev libvips-dev libgumbo-dev libre2-dev libssl-dev
  zlib1g-dev libcurl4-openssl-dev libargon2-dev mariadb-server python3-aiosmtpd wamerican
  tzdata)
TEST_PKGS=(libgtest-dev libgmock-dev libbenchmark-dev python3-html5lib python3-bleach
  python3-jinja2)
has() { local a; for a in "${ARGS[@]}"; do [[ "$a" == "$1" ]] && return 0; done; return 1; }
ARGS=("$@")
if has --test; then
  PKGS+=("${TEST_PKGS[@]}")
fi
if has --bench; then
  PKGS+=(wrk nginx libbenchmark-dev)
fi
if has --browser; then
  PKGS+=(chromium fonts-noto-color-emoji)
  # A Node.js installed from elsewhere brings its own npm, which Debian's
  # npm package conflicts with.
  command -v node >/dev/null || PKGS+=(nodejs)
  command -v npm >/dev/null || PKGS+=(npm)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi
