#!/usr/bin/env bash
# `cmake --install` into a fresh prefix, then the installed command used as
# a user would: with the source and build trees hidden, as if deleted.
#   install_prefix.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$(realpath "$1") source=$(realpath "$2")
number=$(version_number "$source/effect/version.h")  # the module's: 1.6.0
package_versions "$build"                           # the command's: 1.6.0, 1.6.0-5-gabc1234 ...
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
for f in bin/defocara lib/defocara/libdefocara.so share/man/man1/defocara.1.gz \
         share/doc/defocara/README.md share/doc/defocara/CHANGELOG.md share/doc/defocara/LICENSE \
         share/doc/defocara/copyright share/doc/defocara/changelog.gz share/doc/defocara/docs/demo.png; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
modules=$(cd "$prefix/lib/defocara" && ls)
[ "$(wc -l <<<"$modules")" -eq 2 ] || fail "lib/defocara/ should hold the effect's and the image library's modules: $modules"
[ ! -e "$prefix/lib/debug" ] || fail "debug information installed without --component debug"
check_stripped "$prefix"
readelf -S "$prefix/lib/defocara/libdefocara.so" | grep '\.pipl' >/dev/null || fail "the stripped module lost its registration"
note "installed and stripped:" $(cd "$prefix" && find . -type f | sort)

zcat "$prefix/share/man/man1/defocara.1.gz" | grep '^\.TH DEFOCARA "1"' >/dev/null || fail "the man page has no title line"
for sub in render probe demo about info farm view "farm submit"; do
    zcat "$prefix/share/man/man1/defocara.1.gz" | grep "^\.SS \"defocara $sub " >/dev/null ||
        fail "the man page has no section for defocara $sub"
done

if "$build/bin/defocara" completion bash >/dev/null 2>&1; then  # the command writes them
    check_bash_completion "$prefix/share/bash-completion/completions/defocara"
    [ -f "$prefix/share/zsh/site-functions/_defocara" ] || fail "no zsh completion installed"
else
    pending "the command has no completion subcommand yet: no completions to install"
fi

# The debug information, by build ID, for every binary.
cmake --install "$build" --prefix "$work/debug" --component debug >/dev/null || fail "cmake --install --component debug"
for f in "$prefix/bin/defocara" "$prefix"/lib/defocara/*.so; do
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    debug=$work/debug/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    readelf -S "$debug" 2>/dev/null | grep '\.debug_info' >/dev/null || fail "no debug information for $f at $debug"
done
note "debug information for each binary under lib/debug/.build-id"

check_readme_links "$prefix/share/doc/defocara"

# Used from the prefix with the trees out of sight: demo, and the version.
cd "$work"
read -r -a args < <(module_args "$prefix"; echo)
without_trees "$source" "$build" -- "$prefix/bin/defocara" demo "$work/demo.png" "${args[@]}" ||
    fail "$prefix/bin/defocara demo"
is_kind png "$work/demo.png"
said=$(without_trees "$source" "$build" -- "$prefix/bin/defocara" --version 2>&1 || true)
if [ -n "$(installed_version "$prefix/bin/defocara")" ]; then
    [ "$(head -1 <<<"$said")" = "defocara $version" ] || fail "--version of this build said: $said, not $version"
    [ "$(sed -n 2p <<<"$said")" = "module: Defocara $number (version word 0x000B0001)" ] ||
        fail "--version names no module version: $said"
    note "defocara --version: $(tr '\n' '|' <<<"$said")"
else
    fail "no --version"
fi
# The Python module from the prefix: it finds the effect in lib/defocara/.
if [ -d "$prefix/lib/python3/dist-packages/defocara" ]; then
    command_version=$(head -1 <<<"$said")
    said=$(without_trees "$source" "$build" -- env PYTHONPATH="$prefix/lib/python3/dist-packages" /usr/bin/python3 -c '
import numpy, defocara
out = defocara.render(numpy.zeros((40, 40, 3), numpy.uint8), numpy.ones((40, 40), numpy.float32),
                      focal_plane=0, max_radius=4)
assert out.dtype == numpy.uint8 and out.shape == (40, 40, 3)
print(defocara.__version__)') || fail "import defocara from the prefix"
    [ "defocara $said" = "$command_version" ] || fail "defocara.__version__ is $said, the command's --version $command_version"
    note "import defocara from the prefix: $said, a frame rendered"
fi
note "installed with cmake --install; demo rendered from the prefix without the build tree"
