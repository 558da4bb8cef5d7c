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
