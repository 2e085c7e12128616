#!/usr/bin/env bash
# The Debian package as built: its control fields, dependencies that cover
# every library its binaries load, its files (stripped binaries, modules,
# man page, completions, copyright, changelog), its -dbg companion, and
# python3-defocara beside it.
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

# Every library a binary of the package unpacked in $2 needs belongs to a
# package its Depends ($1) names.
covers_what_it_loads() {
    local depends=$1 tree=$2 depended needs="" file soname path owner p
    depended=$(sed 's/ *([^)]*)//g; s/ *[,|] */\n/g' <<<"$depends")  # the package names alone
    while IFS= read -r file; do
        head -c 4 "$file" | grep ELF >/dev/null || continue
        needs+=" $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
    done < <(find "$tree" -type f)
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
}
dpkg-deb -x "$deb" "$work/deb"
covers_what_it_loads "$(field "$deb" Depends)" "$work/deb"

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
# python3-defocara: the module in Debian's folder for Python 3, on the
# command's package of the same version and the Python it was built for.
py=$packages/python3-defocara_${version}_amd64.deb
[ -f "$py" ] || fail "no $py"
[ "$(field "$py" Package)" = python3-defocara ] || fail "Package: $(field "$py" Package)"
[ "$(field "$py" Version)" = "$version" ] || fail "python3-defocara Version: $(field "$py" Version)"
[ "$(field "$py" Section)" = python ] || fail "python3-defocara Section: $(field "$py" Section)"
[ "$(wc -l <<<"$(field "$py" Description)")" -ge 4 ] || fail "python3-defocara's Description has no long text"
pydepends=$(field "$py" Depends)
for d in "defocara (= $version)" "python3-numpy" "python3 (>= 3." "python3 (<< 3."; do
    grep -qF "$d" <<<"$pydepends" || fail "python3-defocara Depends lacks $d: $pydepends"
done
dpkg-deb -x "$py" "$work/py"
covers_what_it_loads "$pydepends" "$work/py"
site=$work/py/usr/lib/python3/dist-packages/defocara
for f in __init__.py __init__.pyi py.typed; do [ -f "$site/$f" ] || fail "not in python3-defocara: $f"; done
ls "$site"/_defocara.cpython-3*-x86_64-linux-gnu.so >/dev/null 2>&1 || fail "no extension in $site: $(ls "$site")"
[ "$(readlink "$work/py/usr/share/doc/python3-defocara")" = defocara ] || fail "python3-defocara's documents are not the command's"
check_stripped "$work/py"
for f in "$site"/_defocara*.so; do
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    readelf -S "$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" 2>/dev/null | grep '\.debug_info' >/dev/null ||
        fail "defocara-dbg lacks the debug information of the Python extension"
done
note "$(basename "$deb"): $(stat -c %s "$deb") bytes; $(basename "$dbg"): $(stat -c %s "$dbg") bytes; $(basename "$py"): $(stat -c %s "$py") bytes"
