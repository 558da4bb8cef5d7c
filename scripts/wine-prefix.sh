#!/usr/bin/env bash
# Prepares the Wine prefix for tests: Wine does not pass the Unix TMP/TEMP
# through, so the Windows TEMP and TMP are made to expand %HELPER_TEMP%,
# which each test run sets to the Z:\path of its scratch folder; and
# helper.exe runs as on a user's desktop, a client edition of Windows 10.
# Without that the prefix reports a server edition (6.1, product type 3),
# where the helper hands file bodies to TransmitFile instead of copying them.
#
# Every change goes through a wineserver of this script's own (Wine keeps a
# server's socket below TMPDIR) that then exits, which writes the registry to
# disk: a helper under test with a TMPDIR of its own gets a server of its
# own, which reads the registry from there. (Changes left in a live server's
# memory would be missing there, and a second server beside it that saved
# would write a registry without them back.)
set -euo pipefail
export WINEDEBUG=-all
own=$(mktemp -d)
trap 'rm -rf "$own"' EXIT
export TMPDIR=$own
wine wineboot -i >/dev/null 2>&1 || true
system='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
for name in TEMP TMP; do
  wine reg add 'HKCU\Environment' /v "$name" /t REG_EXPAND_SZ /d '%HELPER_TEMP%' /f >/dev/null
  wine reg add "$system" /v "$name" /t REG_EXPAND_SZ /d '%HELPER_TEMP%' /f >/dev/null
done
wine reg add 'HKCU\Software\Wine\AppDefaults\helper.exe' /v Version /t REG_SZ /d win10 /f >/dev/null
wineserver -w
unset TMPDIR
wineserver -p 2>/dev/null || true   # one wineserver for the runs that share the usual TMPDIR
