#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build
  libboost1.81-dev
  googletest libgtest-dev
  g++-mingw-w64-x86-64-posix
  clang-16 libclang-rt-16-dev
  wine wine64 tmux
  python3 python3-pytest python3-pytest-xdist
  unicode-data
  wrk hyperfine nginx-light
  chromium firefox-esr
)
# The browser test drives chromium with playwright-core and firefox-esr with
# puppeteer-core (WebDriver BiDi), both from npm; machines
# without a Node.js of their own get Debian's.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
