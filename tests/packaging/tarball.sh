#!/usr/bin/env bash
# The tarball: the Debian packages' tree under /usr (the command's, the
# image library plug-in's and the Python module's), file for file, and run
# from an empty folder it was unpacked into, with the trees out of sight.
#   tarball.sh PACKAGES_DIR SOURCE_DIR BUILD_DIR
source "$(dirname "$0")/lib.sh"
packages=$(realpath "$1") source=$(realpath "$2") build=$(realpath "$3")
package_versions "$packages"
tarball=$packages/defocara-$version-linux-x86_64.tar.gz deb=$packages/defocara_${debian}_amd64.deb
pydeb=$packages/python3-defocara_${debian}_amd64.deb imagelib=$packages/defocara-imagelib_${debian}_amd64.deb
[ -f "$tarball" ] || fail "no $tarball (scripts/package makes it)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/here" "$work/deb"
tar -C "$work/here" -xzf "$tarball"
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -x "$pydeb" "$work/deb"
dpkg-deb -x "$imagelib" "$work/deb"
diff <(cd "$work/here" && find . -type f | sort) <(cd "$work/deb/usr" && find . -type f | sort) ||
    fail "the tarball's files and the packages' under /usr differ"
(cd "$work/here" && find . -type f -print0 | xargs -0 -I{} cmp {} "$work/deb/usr/{}") || fail "the tarball's bytes differ"
note "the tarball holds the packages' /usr tree (the command's, the plug-in's, the Python module's):" $(cd "$work/here" && find . -type f | wc -l) files

check_readme_links "$work/here/share/doc/defocara"

cd "$work"
mkdir out
read -r -a args < <(module_args "$work/here"; echo)
without_trees "$source" "$build" -- here/bin/defocara demo out/demo.png "${args[@]}" ||
    fail "bin/defocara demo from the unpacked tarball"
is_kind png out/demo.png
if [ -n "$(installed_version "$work/here/bin/defocara")" ]; then
    # Through the image library's module too, found in lib/defocara/.
    without_trees "$source" "$build" -- here/bin/defocara demo --scene-only out/scene.exr --size 320,180 >/dev/null
    without_trees "$source" "$build" -- here/bin/defocara render out/scene.exr out/frame.jpg \
        --focal-plane 4 --thickness 1 --max-radius 12 -q || fail "a JPEG render from the unpacked tarball"
    is_kind jpg out/frame.jpg
    note "rendered a JPEG through the image library's module"
else
    fail "bin/defocara --version from the unpacked tarball"
fi
# The Python module from the unpacked folder: it finds the effect in lib/defocara/.
without_trees "$source" "$build" -- env PYTHONPATH="$work/here/lib/python3/dist-packages" /usr/bin/python3 -c '
import numpy, defocara
out = defocara.render(numpy.ones((48, 64, 4), numpy.float32), numpy.ones((48, 64), numpy.float32),
                      focal_plane=0, max_radius=8)
assert out.shape == (48, 64, 4), out.shape
' || fail "import defocara and render from the unpacked tarball"
note "$(basename "$tarball"): $(stat -c %s "$tarball") bytes; demo rendered from the folder it was unpacked into, and a numpy frame"
