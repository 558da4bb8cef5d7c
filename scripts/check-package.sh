#!/usr/bin/env bash
# Checks the Windows package made from an existing Windows Release build:
# the zip holds exactly the expected files, its checksum file agrees, its
# helper.exe answers -h under Wine with status 0 and carries the version
# `git describe` gives, and packaging twice gives the same bytes.
# Usage: scripts/check-package.sh [BUILD_DIR]   (default build/win)
set -uo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/win}
export WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d /tmp/helper-check-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0
check() {  # check DESCRIPTION COMMAND...: stops at the first failure
  local what=$1; shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    echo "package: $passed passed, 1 failed"
    exit 1
  fi
}

version=$(git describe --tags --always --dirty)
zip="helper-$version-windows-x86_64.zip"

package() { scripts/package.sh --build-dir "$build_dir" --out "$1" >/dev/null; }
check "packaged from $build_dir" package "$work/first"
check "packaged again" package "$work/second"
check "packaging twice gives the same bytes" cmp "$work/first/$zip" "$work/second/$zip"
check "SHA256SUMS matches" bash -c 'cd "$1" && sha256sum --quiet -c SHA256SUMS' - "$work/first"

expected() {
  printf '%s\n' README.txt docs/operator.md docs/protocol.md docs/webui.md helper.exe \
    client/helper-client.js client/helper-client.d.ts \
    licenses/Boost-LICENSE_1_0.txt licenses/GCC-runtime.txt licenses/GPL-3.txt licenses/mingw-w64.txt
  (cd webui/dist && find . -type f | sed 's|^\./|web/|')
}
listed() {
  python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$work/first/$zip"
}
check "the zip holds exactly the expected files" diff <(expected | LC_ALL=C sort) <(listed | LC_ALL=C sort)

mkdir "$work/unpacked"
check "unpacked" unzip -q "$work/first/$zip" -d "$work/unpacked"
help_runs() {
  local text
  text=$(cd "$work/unpacked" && wine helper.exe -h 2>&1) || { echo "helper.exe -h: status $?" >&2; return 1; }
  grep -q '^Usage of .*helper\.exe:$' <<<"$text" || { echo "unexpected -h output: $text" >&2; return 1; }
}
check "helper.exe -h under Wine exits 0 with the usage text" help_runs

version_resource() {
  python3 - "$version" <(python3 scripts/version-resource.py "$work/unpacked/helper.exe") <<'PY'
import json, sys
version, found = sys.argv[1], json.load(open(sys.argv[2]))
strings, manifest = found["strings"], found["manifest"] or ""
problems = [f"{key} is {strings.get(key)!r}" for key, want in
            (("ProductName", "helper"), ("ProductVersion", version), ("Comments", f"git describe: {version}"),
             ("FileVersion", found["fixed"].get("FileVersion"))) if strings.get(key) != want]
problems += [f"manifest lacks {item}" for item in ("<longPathAware", ">true</longPathAware>", 'level="asInvoker"',
                                                     "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a") if item not in manifest]
for problem in problems:
    print(f"version resource: {problem}", file=sys.stderr)
sys.exit(1 if problems else 0)
PY
}
check "the version resource holds $version and the manifest asks for long paths" version_resource

echo "package: $passed passed, 0 failed"
