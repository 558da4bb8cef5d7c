#!/usr/bin/env bash
# Builds the helper: native (build/native), native with ASan+UBSan built by
# clang, with the libFuzzer harnesses of tests/fuzz beside it (build/asan),
# and Windows x86-64 (build/win/helper.exe); on request also native with
# ThreadSanitizer (build/tsan), and the harnesses optimized for fuzzing
# (build/fuzz).
# Usage: scripts/build.sh [--target NAME] [native|asan|win|tsan|fuzz]...
#        (default: native asan win; --target builds one target of each, such
#        as helper, instead of everything)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# ccache, where installed, lets checkouts of the same tree share objects.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$(pwd)")}" CCACHE_NOHASHDIR=1
fi
targets=()
if [ "${1:-}" = --target ]; then
  targets=(--target "$2")
  shift 2
fi
# The sanitized builds: clang with ASan, UBSan and the libFuzzer harnesses.
sanitized=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 -DHELPER_FUZZ=ON)
configs=("$@")
((${#configs[@]})) || configs=(native asan win)
for c in "${configs[@]}"; do
  # build/asan was once made by g++; CMake cannot switch a tree's compiler.
  if [ "$c" = asan ] && [ -f build/asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build/asan/CMakeCache.txt; then
    rm -rf build/asan
  fi
  case "$c" in
    # -g1 (functions and line tables) is enough for profiles and sanitizer
    # reports, and a third quicker to build than full debug information.
    native) cmake "${launcher[@]}" -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null ;;
    # -O0: half the build time of -O1, and the test command waits on this
    # build; its harnesses only replay their corpora there.
    asan) cmake "${launcher[@]}" -S . -B build/asan -G Ninja "${sanitized[@]}" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O0" >/dev/null ;;
    # The harnesses for fuzzing for real (scripts/fuzz.sh): -O1 runs them
    # 4 to 10 times faster than -O0.
    fuzz) cmake "${launcher[@]}" -S . -B build/fuzz -G Ninja "${sanitized[@]}" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
            -DHELPER_TESTS=OFF >/dev/null ;;
    tsan) cmake "${launcher[@]}" -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHELPER_TSAN=ON >/dev/null ;;
    win) cmake "${launcher[@]}" -S . -B build/win -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
           -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null ;;
    *) echo "unknown build: $c" >&2; exit 2 ;;
  esac
  echo "== building $c"
  cmake --build "build/$c" -j "$jobs" "${targets[@]}"
done
