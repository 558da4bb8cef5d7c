#!/usr/bin/env bash
# Packages the Windows release for plugin authors:
#   dist/helper-<version>-windows-x86_64.zip  helper.exe (Release, static,
#     stripped), web/ (the demo web UI), client/ (the browser client module
#     and its declarations), docs/operator.md, docs/protocol.md, docs/webui.md,
#     README.txt and licenses/ (the licence texts of what helper.exe links in)
#   dist/SHA256SUMS                           its checksum, sha256sum format
# <version> is `git describe --tags --always --dirty`. The same commit gives
# the same zip, byte for byte: entries sorted, dated SOURCE_DATE_EPOCH
# (default: the commit's time), fixed permissions.
#
# Usage: scripts/package.sh [--build-dir DIR] [--out DIR]
#   --build-dir DIR  use an existing Windows Release build (e.g. build/win);
#                    default: configure and build build/package
#   --out DIR        where the zip and SHA256SUMS go (default: dist)
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "package: $*" >&2; exit 1; }

build_dir=""
out=dist
while (($#)); do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || die "--build-dir needs a directory"; build_dir=$2; shift 2 ;;
    --out) [ $# -ge 2 ] || die "--out needs a directory"; out=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1 (try --help)" ;;
  esac
done

[ -f webui/dist/index.html ] || die "webui/dist/index.html missing (build it: cd webui && npm ci && npm run build)"
version=$(git describe --tags --always --dirty) || die "git describe failed: not a git checkout?"
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}

if [ -z "$build_dir" ]; then
  build_dir=build/package
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$(pwd)")}" CCACHE_NOHASHDIR=1
  fi
  cmake "${launcher[@]}" -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DHELPER_TESTS=OFF >/dev/null
fi
cache="$build_dir/CMakeCache.txt"
[ -f "$cache" ] || die "$build_dir is not a CMake build directory"
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache" || die "$build_dir is not a Release build"
grep -q '^CMAKE_TOOLCHAIN_FILE:.*mingw-w64-x86_64.cmake$' "$cache" || die "$build_dir is not a Windows build"
# Also brings an existing build's version resource up to date.
cmake --build "$build_dir" --target helper >/dev/null || die "building helper.exe in $build_dir failed"
# The link strips it; strip(1) itself would stamp the time into the header.
x86_64-w64-mingw32-objdump -t "$build_dir/helper.exe" | grep -qx 'no symbols' ||
  die "$build_dir/helper.exe still has its symbol table"

stage=$(mktemp -d /tmp/helper-package.XXXXXX)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/docs" "$stage/licenses" "$stage/client"
cp "$build_dir/helper.exe" "$stage/helper.exe"
cp -R webui/dist "$stage/web"
cp client/helper-client.js client/helper-client.d.ts "$stage/client/"
cp docs/operator.md docs/protocol.md docs/webui.md "$stage/docs/"

# What helper.exe links in: Boost (headers only), libstdc++ and libgcc (GCC
# runtime library exception), the mingw-w64 C runtime and winpthreads.
licence() {  # licence SOURCE NAME
  [ -f "$1" ] || die "licence text $1 missing (run scripts/setup.sh)"
  cp "$1" "$stage/licenses/$2"
}
boost_copyright=$(ls /usr/share/doc/libboost*-dev/copyright 2>/dev/null | head -n 1)
[ -n "$boost_copyright" ] || die "/usr/share/doc/libboost*-dev/copyright missing (run scripts/setup.sh)"
# The licence paragraph of Debian's copyright file, as plain text.
awk '/^ Boost Software License - Version 1.0 - August 17th, 2003$/ { on = 1 }
     on && /^$/ { exit }
     on { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }' "$boost_copyright" >"$stage/licenses/Boost-LICENSE_1_0.txt"
[ -s "$stage/licenses/Boost-LICENSE_1_0.txt" ] || die "no Boost Software License text in $boost_copyright"
licence /usr/share/doc/gcc-mingw-w64-base/copyright GCC-runtime.txt
licence /usr/share/common-licenses/GPL-3 GPL-3.txt
licence /usr/share/doc/mingw-w64-common/copyright mingw-w64.txt

sed 's/$/\r/' >"$stage/README.txt" <<TEXT
helper $version for Windows x86-64

helper.exe serves the plugin's web UI on http://127.0.0.1:<port>/ and passes
the page's actions to the plugin through files below the user's temporary
directory (%TEMP%\\lr-marlowick).

Install: unzip this archive into the plugin's folder, so that helper.exe and
the web folder sit side by side. The plugin starts it as

    helper.exe -port 9417 -version "<plugin version>"

and, without -web, it serves the web folder beside it.

Version: Explorer, helper.exe, Properties, Details; or in PowerShell

    (Get-Item helper.exe).VersionInfo | Format-List

Checksum: SHA256SUMS, published beside the zip, holds its SHA-256:

    Get-FileHash helper-$version-windows-x86_64.zip -Algorithm SHA256

client\\            helper-client.js and its types: live status, actions and
                   focus on one socket per tab, thumbnails, for web UI authors
docs\\operator.md   command line, log lines, exit statuses, where files live
docs\\protocol.md   the IPC directory, for plugin authors
docs\\webui.md      every HTTP reply, the client, a dev server, for web UI authors
licenses\\          licences of the code linked into helper.exe:
                   Boost (Boost Software License 1.0), libstdc++ and libgcc
                   (GPL 3 with the GCC Runtime Library Exception), the
                   mingw-w64 runtime and winpthreads
TEXT

name="helper-$version-windows-x86_64.zip"
mkdir -p "$out"
python3 - "$stage" "$out/$name.tmp" "$epoch" <<'PY'
import os, sys, time, zipfile
stage, target, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip dates begin in 1980
names = sorted(os.path.relpath(os.path.join(d, f), stage).replace(os.sep, "/")
               for d, _, files in os.walk(stage) for f in files)
with zipfile.ZipFile(target, "w") as z:
    for name in names:
        info = zipfile.ZipInfo(name, date_time=stamp)
        info.create_system = 3  # Unix, so the modes below mean something
        info.external_attr = (0o100755 if name.endswith(".exe") else 0o100644) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(os.path.join(stage, name), "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
PY
mv "$out/$name.tmp" "$out/$name"
(cd "$out" && sha256sum "$name" >SHA256SUMS)
echo "$out/$name"
