#!/usr/bin/env bash
# Builds the helper: native (build/native), native with ASan+UBSan
# (build/asan) and Windows x86-64 (build/win/helper.exe).
# Usage: scripts/build.sh [native|asan|win]...   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
configs=("$@")
((${#configs[@]})) || configs=(native asan win)
for c in "${configs[@]}"; do
  case "$c" in
    native) cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ;;
    asan) cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHELPER_SANITIZE=ON >/dev/null ;;
    win) cmake -S . -B build/win -G Ninja -DCMAKE_BUILD_TYPE=Release \
           -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null ;;
    *) echo "unknown build: $c" >&2; exit 2 ;;
  esac
  echo "== building $c"
  cmake --build "build/$c" -j "$jobs"
done
