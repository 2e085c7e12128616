#!/usr/bin/env bash
# The Debian package as built: its control fields, dependencies that cover
# every library its binaries load, its files (stripped binaries, modules,
# man page, completions, copyright, changelog, what the README links), its
# -dbg companion, defocara-imagelib and python3-defocara beside it, and the
# README's list of what the tarball needs, held against what dpkg-shlibdeps
# found.
#   debian_package.sh PACKAGES_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
packages=$(realpath "$1") source=$(realpath "$2")
package_versions "$packages"
version=$debian
deb=$packages/defocara_${version}_amd64.deb dbg=$packages/defocara-dbg_${version}_amd64.deb
imagelib=$packages/defocara-imagelib_${version}_amd64.deb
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

# The package names of a Depends field, one a line.
names() { sed 's/ *([^)]*)//g; s/ *[,|] */\n/g' <<<"$1" | sed '/^$/d' | sort -u; }

# Every library a binary of the package unpacked in $2 needs belongs to a
# package its Depends ($1) names.
covers_what_it_loads() {
    local depends=$1 tree=$2 depended needs="" file soname path owner p
    depended=$(names "$depends")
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
# No maintainer scripts: the plug-ins in /usr/lib/defocara are loaded by
# path, never through ldconfig's cache.
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm triggers; do
    [ ! -e "$work/control/$script" ] || fail "the package has a $script: $(cat "$work/control/$script")"
done
dpkg-deb -x "$deb" "$work/deb"
covers_what_it_loads "$(field "$deb" Depends)" "$work/deb"

for f in usr/bin/defocara usr/lib/defocara/libdefocara.so usr/share/man/man1/defocara.1.gz \
         usr/share/doc/defocara/copyright usr/share/doc/defocara/changelog.gz usr/share/doc/defocara/README.md; do
    [ -f "$work/deb/$f" ] || fail "not in the package: /$f"
done
[ "$(ls "$work/deb/usr/lib/defocara")" = libdefocara.so ] || fail "/usr/lib/defocara: $(ls "$work/deb/usr/lib/defocara")"
check_stripped "$work/deb"
check_readme_links "$work/deb/usr/share/doc/defocara"
# The command alone installs small: the image library (OpenImageIO and the
# hundreds of packages it brings) comes in a package of its own, suggested,
# not recommended (apt installs what a package recommends).
if names "$(field "$deb" Depends)" | grep -i openimageio >/dev/null; then fail "defocara depends on OpenImageIO"; fi
[ -z "$(field "$deb" Recommends)" ] || fail "defocara recommends $(field "$deb" Recommends)"
[ "$(field "$deb" Suggests)" = "defocara-imagelib (= $version)" ] || fail "defocara Suggests: $(field "$deb" Suggests)"

# defocara-imagelib: the plug-in alone, on the command of its version.
[ -f "$imagelib" ] || fail "no $imagelib"
[ "$(field "$imagelib" Package)" = defocara-imagelib ] || fail "Package: $(field "$imagelib" Package)"
[ "$(field "$imagelib" Version)" = "$version" ] || fail "defocara-imagelib Version: $(field "$imagelib" Version)"
[ "$(wc -l <<<"$(field "$imagelib" Description)")" -ge 4 ] || fail "defocara-imagelib's Description has no long text"
imagelib_depends=$(field "$imagelib" Depends)
grep -qF "defocara (= $version)" <<<"$imagelib_depends" || fail "defocara-imagelib Depends lacks defocara (= $version)"
dpkg-deb -x "$imagelib" "$work/imagelib"
covers_what_it_loads "$imagelib_depends" "$work/imagelib"
[ "$(cd "$work/imagelib" && find . -type f | sort)" = "./usr/lib/defocara/libdefocara-imagelib.so" ] ||
    fail "defocara-imagelib holds more than its plug-in: $(cd "$work/imagelib" && find . -type f)"
[ "$(readlink "$work/imagelib/usr/share/doc/defocara-imagelib")" = defocara ] ||
    fail "defocara-imagelib's documents are not the command's"
check_stripped "$work/imagelib"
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
for f in "$work/deb/usr/bin/defocara" "$work"/deb/usr/lib/defocara/*.so "$work"/imagelib/usr/lib/defocara/*.so; do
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
# The README's lines for the tarball: what the .debs' Depends name (as
# dpkg-shlibdeps found them), for the command, the image library's plug-in
# and the Python module.
readme_line() {  # the packages of the README's `sudo apt install` line that ends in "# $1"
    grep -E '^ *sudo apt install [a-z0-9.+ -]+ +# '"$1" "$source/README.md" | sed 's/^ *sudo apt install //; s/ *#.*//' |
        tr ' ' '\n' | sed '/^$/d' | sort -u
}
command_line=$(readme_line "the command") plugin_line=$(readme_line "JPEG") python_line=$(readme_line "import defocara")
[ -n "$command_line" ] && [ -n "$plugin_line" ] && [ -n "$python_line" ] || fail "the README has no apt install lines for the tarball"
[ "$command_line" = "$(names "$(field "$deb" Depends)")" ] ||
    fail "the README's line for the command ($(echo $command_line)) is not defocara's Depends: $(field "$deb" Depends)"
[ "$plugin_line" = "$(comm -23 <(names "$imagelib_depends") <(printf "%s\n" $command_line defocara | sort -u))" ] ||
    fail "the README's line for the plug-in ($(echo $plugin_line)) is not what defocara-imagelib adds: $imagelib_depends"
missing=$(comm -23 <(names "$pydepends") <(printf '%s\n' $command_line $plugin_line $python_line defocara python3 | sort -u))
[ -z "$missing" ] || fail "the README's line for the Python module lacks $(echo $missing)"
note "the README's apt install lines for the tarball are the packages' Depends"
note "$(basename "$deb"): $(stat -c %s "$deb") bytes; $(basename "$dbg"): $(stat -c %s "$dbg") bytes; $(basename "$py"): $(stat -c %s "$py") bytes"
