#!/usr/bin/env bash
# One version everywhere: the package file names and fields, the command's
# --version and about, the Linux module's registration resource and set-up,
# the DLL's registration and version resources, the man page, the Debian
# changelog, the install note and the Python module's __version__. The
# module's number is effect/version.h's; what the packages call themselves
# follows from it as cmake/version.cmake names a build: the release "1.6.0",
# a build after it as git describe names it, "1.6.0-5-gabc1234" (Debian
# 1.6.0+5.gabc1234), one before it "1.6.0-dev" (1.6.0~dev).
#   versions_agree.sh PACKAGES_DIR SOURCE_DIR VERSION_REPORT
source "$(dirname "$0")/lib.sh"
packages=$(realpath "$1") source=$(realpath "$2") report=$(realpath "$3")
number=$(version_number "$source/effect/version.h")  # 1.6.0
short=${number%.*}                                  # 1.6
major=${number%%.*} minor=${short#*.} bug=${number##*.}
package_versions "$packages"                        # the build's: $version, $debian
n=${number//./\\.}
if [[ $version =~ ^$n-([0-9]+)-g([0-9a-f]{7,})(-dirty)?$ ]]; then
    want=$number+${BASH_REMATCH[1]}.g${BASH_REMATCH[2]}${BASH_REMATCH[3]:+.dirty}
elif [ "$version" = "$number" ] || [ "$version" = "$number+dev" ]; then
    want=$version
elif [ "$version" = "$number-dev" ]; then
    want=$number~dev
else
    fail "the packages call themselves $version, which is no name of a build of $number"
fi
[ "$debian" = "$want" ] || fail "Debian's version $debian is not $want, the one of $version"
note "the packages are $version (Debian $debian) of $number"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for f in "defocara_${debian}_amd64.deb" "defocara-dbg_${debian}_amd64.deb" "defocara-imagelib_${debian}_amd64.deb" \
         "defocara-$version-linux-x86_64.tar.gz" "Defocara-$version-win64.zip"; do
    [ -f "$packages/$f" ] || fail "no $f in $packages: $(ls "$packages")"
done
for p in defocara defocara-imagelib; do
    [ "$(dpkg-deb -f "$packages/${p}_${debian}_amd64.deb" Version)" = "$debian" ] || fail "$p's Version"
done

# The host's version word: major, minor, bug-fix; its stage and build are
# the host contract's, the same in every build (0x000B0001).
word_of() { sed -n "s/^$1 //p" "$2"; }
expect_word() {
    local w=$(($1))
    [ $(((w >> 19) & 0xF)) -eq "$major" ] && [ $(((w >> 15) & 0xF)) -eq "$minor" ] &&
        [ $(((w >> 11) & 0xF)) -eq "$bug" ] || fail "$2: version word $1 is not $number"
    [ "$w" -eq $((0x000B0001)) ] || fail "$2: version word $1 is not the host contract's 0x000B0001"
}

dpkg-deb -x "$packages/defocara_${debian}_amd64.deb" "$work/deb"
"$report" "$work/deb/usr/lib/defocara/libdefocara.so" >"$work/linux" || fail "reading the Linux module"
expect_word "$(word_of registration "$work/linux")" "the Linux module's registration"
[ "$(word_of set-up "$work/linux")" = "$(word_of registration "$work/linux")" ] || fail "set-up and registration disagree"
[ "$(word_of about "$work/linux")" = "Defocara v$short" ] || fail "About: $(word_of about "$work/linux")"

unzip -q "$packages/Defocara-$version-win64.zip" -d "$work/zip"
"$report" "$work/zip/Defocara-$version-win64/Defocara.dll" >"$work/dll" || fail "reading the DLL"
[ "$(word_of registration "$work/dll")" = "$(word_of registration "$work/linux")" ] ||
    fail "the DLL's registration says $(word_of registration "$work/dll"), the Linux module's $(word_of registration "$work/linux")"
for v in file-version product-version; do
    word_of "$v" "$work/dll" | grep -E "^[0-9]+\.[0-9]+\.$major\.$minor$" >/dev/null || fail "the DLL's $v: $(word_of "$v" "$work/dll")"
done
[ "$(word_of pre-release "$work/dll")" = no ] || fail "the released DLL is marked a pre-release"
note "registration $(word_of registration "$work/linux") on Linux and Windows; DLL version $(word_of file-version "$work/dll"), final"

zcat "$work/deb/usr/share/man/man1/defocara.1.gz" | grep "^\.TH DEFOCARA \"1\" \"[^\"]*\" \"defocara $version\"" >/dev/null ||
    fail "the man page's title line: $(zcat "$work/deb/usr/share/man/man1/defocara.1.gz" | grep '^\.TH')"
zcat "$work/deb/usr/share/doc/defocara/changelog.gz" | head -1 | grep -F "defocara ($debian) " >/dev/null || fail "changelog.gz"
grep -q "^Defocara $version," "$work/zip/Defocara-$version-win64/INSTALL.txt" || fail "INSTALL.txt's version"

# The command as shipped.
said=$(installed_version "$work/deb/usr/bin/defocara")
if [ -n "$said" ]; then
    [ "$(sed -n 1p <<<"$said")" = "defocara $version" ] || fail "--version: $said"
    [ "$(sed -n 2p <<<"$said")" = "module: Defocara $number (version word 0x000B0001)" ] ||
        fail "--version's module line: $said"
    [ "$("$work/deb/usr/bin/defocara" -V)" = "$said" ] || fail "-V and --version differ"
    [ "$("$work/deb/usr/bin/defocara" about | head -1)" = "Defocara v$short" ] || fail "defocara about"
    note "defocara --version: $(tr '\n' '|' <<<"$said")"
else
    fail "no --version"
fi
# The Python module as shipped: its package's version and __version__.
pydeb=$packages/python3-defocara_${debian}_amd64.deb
[ -f "$pydeb" ] || fail "no $(basename "$pydeb") in $packages"
[ "$(dpkg-deb -f "$pydeb" Version)" = "$debian" ] || fail "python3-defocara's Version: $(dpkg-deb -f "$pydeb" Version)"
dpkg-deb -x "$pydeb" "$work/deb"
said=$(PYTHONPATH="$work/deb/usr/lib/python3/dist-packages" /usr/bin/python3 -c 'import defocara; print(defocara.__version__)') ||
    fail "import defocara from the package"
[ "$said" = "$version" ] || fail "defocara.__version__ is $said"
note "defocara.__version__: $said"
note "every name, field and resource says $version"
