#!/usr/bin/env bash
# Checks a Windows DLL's export table against the names given, in the sorted
# order of the table; NAME@N also pins the ordinal. Fails when a name is
# missing, decorated or extra, when an ordinal differs, or when the DLL
# imports anything but system DLLs (KERNEL32, msvcrt, api-ms-win-*, ...).
#   scripts/check-win32-exports.sh build-win32/ZelkMP3.dll _getPlugin@1
set -euo pipefail
dll=$1; shift
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
dump=$("$objdump" -p "$dll")
base=$(awk '/^Ordinal Base/ {print $3; exit}' <<<"$dump")
# "[Ordinal/Name Pointer] Table" lists "[index] name"; ordinal = base + index.
actual=$(awk -v base="${base:-1}" '
  /^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
  on && /^[[:space:]]*$/ {exit}
  on { gsub(/[][]/, " "); print $2 "@" ($1 + base) }' <<<"$dump")
expected=()
for entry in "$@"; do expected+=("$entry"); done
fail=0
if [ "$(wc -w <<<"$actual")" -ne ${#expected[@]} ]; then fail=1; fi
i=0
for line in $actual; do
  want=${expected[$i]:-}
  if [[ $want == *@* ]]; then [ "$line" = "$want" ] || fail=1
  else [ "${line%@*}" = "$want" ] || fail=1; fi
  i=$((i + 1))
done
imports=$(awk '/DLL Name:/ {print $3}' <<<"$dump" | sort -u)
foreign=$(grep -viE '^(kernel32|user32|advapi32|msvcrt|ucrtbase|ws2_32|shell32|ole32)\.dll$|^api-ms-win-' <<<"$imports" || true)
if [ -n "$foreign" ]; then
  echo "$dll imports non-system DLLs: $(tr '\n' ' ' <<<"$foreign")" >&2
  fail=1
fi
if [ $fail -ne 0 ]; then
  echo "$dll: exports [$(tr '\n' ' ' <<<"$actual")], expected [$*]" >&2
  exit 1
fi
echo "$dll: exports $(tr '\n' ' ' <<<"$actual")ok"
