#!/usr/bin/env bash
# Prepares the Wine prefix for tests: Wine does not pass the Unix TMP/TEMP
# through, so the Windows TEMP and TMP are made to expand %HELPER_TEMP%,
# which each test run sets to the Z:\ path of its scratch folder.
set -euo pipefail
export WINEDEBUG=-all
wineserver -p 2>/dev/null || true   # one wineserver for all runs
wine wineboot -i >/dev/null 2>&1 || true
system='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
for name in TEMP TMP; do
  wine reg add 'HKCU\Environment' /v "$name" /t REG_EXPAND_SZ /d '%HELPER_TEMP%' /f >/dev/null
  wine reg add "$system" /v "$name" /t REG_EXPAND_SZ /d '%HELPER_TEMP%' /f >/dev/null
done
# helper.exe runs as on a user's desktop: a client edition of Windows 10.
# Without this the prefix reports a server edition (6.1, product type 3),
# where the helper hands file bodies to TransmitFile instead of copying them.
# Each helper under test has a TMPDIR of its own, so Wine starts a wineserver
# for it that reads the registry from disk; the long-lived server above saves
# only when it ends. So the value goes in through a server of its own, which
# saves it as it exits.
if ! grep -q '^\[Software\\\\Wine\\\\AppDefaults\\\\helper.exe\]' "${WINEPREFIX:-$HOME/.wine}/user.reg" 2>/dev/null; then
  own=$(mktemp -d)
  TMPDIR=$own wine reg add 'HKCU\Software\Wine\AppDefaults\helper.exe' /v Version /t REG_SZ /d win10 /f >/dev/null
  TMPDIR=$own wineserver -w
  rm -rf "$own"
fi
wine reg add 'HKCU\Software\Wine\AppDefaults\helper.exe' /v Version /t REG_SZ /d win10 /f >/dev/null
