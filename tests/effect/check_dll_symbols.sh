#!/usr/bin/env bash
# The Windows module exports the entry point and nothing else, and imports
# only the system's own DLLs (the compiler's runtime is linked in).
# Usage: check_dll_symbols.sh DLL [OBJDUMP]
set -euo pipefail
dll=$1
objdump=${2:-x86_64-w64-mingw32-objdump}
dump=$("$objdump" -p "$dll")

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' <<<"$dump" | sort -u)
if [ "$exports" != "EffectMainExtra" ]; then
    echo "exports are not EffectMainExtra alone:" $exports
    exit 1
fi

imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr '[:upper:]' '[:lower:]' | sort -u)
grep -qx kernel32.dll <<<"$imports" || { echo "no KERNEL32 import: objdump output not understood"; exit 1; }
status=0
for d in $imports; do
    case $d in
        kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll) ;;
        *) echo "imports a DLL that is not the system's: $d"; status=1 ;;
    esac
done
[ $status -eq 0 ] && echo "exports: $exports; imports:" $imports
exit $status
