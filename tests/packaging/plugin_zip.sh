#!/usr/bin/env bash
# The plug-in zip for the host: exactly its four files in one folder, the DLL
# the one the Windows leg passed under wine, its checksum file right, the
# DLL exporting the entry point alone, and the note and licence as Windows
# reads text.
#   plugin_zip.sh PACKAGES_DIR SOURCE_DIR OBJDUMP
source "$(dirname "$0")/lib.sh"
packages=$(realpath "$1") source=$(realpath "$2") objdump=$3
package_versions "$packages"
name=Defocara-$version-win64
zip=$packages/$name.zip
[ -f "$zip" ] || fail "no $zip (scripts/package makes it)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

listed=$(unzip -Z1 "$zip" | grep -v '/$' | sort | tr '\n' ' ')
[ "$listed" = "$name/Defocara.dll $name/Defocara.dll.sha256 $name/INSTALL.txt $name/LICENSE.txt " ] ||
    fail "the zip holds: $listed"
unzip -q "$zip" -d "$work"
cd "$work/$name"
sha256sum --check --strict Defocara.dll.sha256 || fail "Defocara.dll does not match Defocara.dll.sha256"
[ -f "$packages/.wine-tested.sha256" ] || fail "no record of the DLL the Windows leg tested"
[ "$(cut -d' ' -f1 "$packages/.wine-tested.sha256")" = "$(sha256sum Defocara.dll | cut -d' ' -f1)" ] ||
    fail "the zip's DLL is not the one the Windows leg tested under wine"
note "Defocara.dll $(cut -d' ' -f1 Defocara.dll.sha256): the file the Windows suite passed on under wine"
bash "$source/tests/effect/check_dll_symbols.sh" Defocara.dll "$objdump" || fail "the DLL's exports or imports"

for f in INSTALL.txt LICENSE.txt; do
    [ "$(grep -c $'\r$' "$f")" -eq "$(wc -l <"$f")" ] || fail "$f: not every line ends in CRLF"
done
cmp -s <(tr -d '\r' <LICENSE.txt) "$source/LICENSE" || fail "LICENSE.txt is not the LICENSE"
note=$(tr -d '\r' <INSTALL.txt)
# How a layer gets its depth, and each parameter by the name the host shows.
for words in "Defocara $version" "Plug-ins" "About" "Remove" "certutil -hashfile Defocara.dll SHA256" "3D Channel" \
             "depth channel" "Depth not available" "Focal Plane " "Maximun Radius" "Focal Plane Thickness" "Focal Bias"; do
    grep -qF "$words" <<<"$note" || fail "INSTALL.txt does not say \"$words\""
done
if grep -q '@' <<<"$note"; then fail "INSTALL.txt has an unfilled @VARIABLE@"; fi
note "$name.zip: $(stat -c %s "$zip") bytes"
