#!/usr/bin/env bash
# The Debian package as built: its control fields, dependencies that cover
# every library its binaries load, its files (stripped binaries, modules,
# man page, completions, copyright, changelog) and its -dbg companion.
#   debian_package.sh PACKAGES_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
packages=$(realpath "$1") source=$(realpath "$2")
version=$(version_number "$source/effect/version.h")
deb=$packages/defocara_${version}_amd64.deb dbg=$packages/defocara-dbg_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb (scripts/package makes it)"
[ -f "$dbg" ] || fail "no $dbg"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$deb" Package)" = defocara ] || fail "Package: $(field "$deb" Package)"
[ "$(field "$deb" Version)" = "$version" ] || fail "Version: $(field "$deb" Version), not $version"
[ "$(field "$deb" Architecture)" = amd64 ] || fail "Architecture: $(field "$deb" Architecture)"
field "$deb" Maintainer | grep -E '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' >/dev/null || fail "Maintainer: $(field "$deb" Maintainer)"
[ -n "$(field "$deb" Section)" ] || fail "no Section"
description=$(field "$deb" Description)
[ "$(wc -l <<<"$description")" -ge 4 ] || fail "Description has no long text: $description"
grep -qv '^ ' <<<"$(head -1 <<<"$description")" || fail "Description has no synopsis"

# Every library a binary needs belongs to a package the .deb depends on.
dpkg-deb -x "$deb" "$work/deb"
depends=$(field "$deb" Depends)
depended=$(sed 's/ *([^)]*)//g; s/ *[,|] */\n/g' <<<"$depends")  # the package names alone
needs=""
while IFS= read -r file; do
    head -c 4 "$file" | grep ELF >/dev/null || continue
    needs+=" $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
done < <(find "$work/deb" -type f)
for soname in $(tr ' ' '\n' <<<"$needs" | sort -u); do
    path=$(ldconfig -p | awk -v s="$soname" '$1 == s && /x86-64/ && !found { print $NF; found = 1 }')
    [ -n "$path" ] || fail "$soname: not found on this system"
    owner=""  # dpkg knows a file by the path its package ships (/lib or /usr/lib)
    for p in "$path" "/usr${path#/usr}" "${path#/usr}" "$(realpath "$path")"; do
        owner=$(dpkg -S "$p" 2>/dev/null | awk -F: 'NR == 1 { print $1 }') && [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || fail "$soname ($path): no package owns it"
    grep -qxF "$owner" <<<"$depended" || fail "$soname comes from $owner, which Depends lacks: $depends"
done
note "Depends: $depends"
note "covers every library the binaries need:" $(tr ' ' '\n' <<<"$needs" | sort -u)

for f in usr/bin/defocara usr/lib/defocara/libdefocara.so usr/share/man/man1/defocara.1.gz \
         usr/share/doc/defocara/copyright usr/share/doc/defocara/changelog.gz usr/share/doc/defocara/README.md; do
    [ -f "$work/deb/$f" ] || fail "not in the package: /$f"
done
[ "$(ls "$work/deb/usr/lib/defocara" | wc -l)" -eq 2 ] || fail "/usr/lib/defocara: $(ls "$work/deb/usr/lib/defocara")"
check_stripped "$work/deb"
head -1 "$work/deb/usr/share/doc/defocara/copyright" | grep '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' >/dev/null ||
    fail "copyright is not in Debian's machine-readable form"
grep -q '^License: Apache-2.0$' "$work/deb/usr/share/doc/defocara/copyright" || fail "copyright names no licence"
zcat "$work/deb/usr/share/doc/defocara/changelog.gz" | head -1 | grep "^defocara ($version) " >/dev/null ||
    fail "changelog.gz does not open with $version: $(zcat "$work/deb/usr/share/doc/defocara/changelog.gz" | head -1)"

if "$work/deb/usr/bin/defocara" completion bash >/dev/null 2>&1; then
    [ -f "$work/deb/usr/share/zsh/site-functions/_defocara" ] || fail "no zsh completion in the package"
    check_bash_completion "$work/deb/usr/share/bash-completion/completions/defocara"
else
    pending "the command has no completion subcommand yet: no completions in the package"
fi

# The -dbg package: the debug information of each binary, by build ID.
[ "$(field "$dbg" Depends)" = "defocara (= $version)" ] || fail "defocara-dbg Depends: $(field "$dbg" Depends)"
dpkg-deb -x "$dbg" "$work/dbg"
for f in "$work/deb/usr/bin/defocara" "$work"/deb/usr/lib/defocara/*.so; do
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    debug=$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    readelf -S "$debug" 2>/dev/null | grep '\.debug_info' >/dev/null || fail "defocara-dbg lacks the debug information of ${f#"$work/deb"}"
done
note "$(basename "$deb"): $(stat -c %s "$deb") bytes; $(basename "$dbg"): $(stat -c %s "$dbg") bytes"
