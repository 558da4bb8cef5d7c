#!/usr/bin/env bash
# Prepares the Wine prefix for tests: Wine does not pass the Unix TMP/TEMP
# through, so the Windows TEMP and TMP are made to expand %HELPER_TEMP%,
# which each test run sets to the Z:\path of its scratch folder; and
# helper.exe runs as on a user's desktop, a client edition of Windows 10.
# Without that the prefix reports a server edition (6.1, product type 3),
# where the helper hands file bodies to TransmitFile instead of copying them.
#
# Every change goes through one wineserver that then exits, which writes the
# registry to disk: a helper under test with a TMPDIR of its own gets a
# wineserver of its own, which reads the registry from there. (A second
# server beside a live one would read a registry not yet saved, and write it
# back over the first one's when it exits.)
set -euo pipefail
export WINEDEBUG=-all
wineserver -w 2>/dev/null || true   # a server left from an earlier run saves first
wine wineboot -i >/dev/null 2>&1 || true
system='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
for name in TEMP TMP; do
  wine reg add 'HKCU\Environment' /v "$name" /t REG_EXPAND_SZ /d '%HELPER_TEMP%' /f >/dev/null
  wine reg add "$system" /v "$name" /t REG_EXPAND_SZ /d '%HELPER_TEMP%' /f >/dev/null
done
wine reg add 'HKCU\Software\Wine\AppDefaults\helper.exe' /v Version /t REG_SZ /d win10 /f >/dev/null
wineserver -w
wineserver -p 2>/dev/null || true   # one wineserver for the runs that share this TMPDIR
