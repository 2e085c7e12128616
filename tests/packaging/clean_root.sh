#!/usr/bin/env bash
# The Debian package on a clean Debian system: a minimal root made from
# Debian's own packages (mmdebstrap, essential packages and apt only), the
# package installed there by `apt-get install ./defocara_*.deb` (so nothing
# but its declared dependencies comes with it, and not many), then the
# command used there: --version, demo, one frame rendered to EXR and PNG,
# and the first render a user makes, with only --focus-at and --max-radius,
# which keeps the focused pixel sharp; a JPEG says which package it needs,
# and renders once defocara-imagelib is installed the same way; then
# python3-defocara and a numpy frame rendered. A dependency a package fails
# to declare fails the run.
# The root is made once and kept as a tarball, each run unpacking a fresh
# copy; downloaded packages are kept beside it. Skipped (77, with the reason)
# when not root, or when the root or the dependencies cannot be fetched.
#   clean_root.sh PACKAGES_DIR SOURCE_DIR     (DEFOCARA_ROOT_CACHE: the cache folder)
source "$(dirname "$0")/lib.sh"
packages=$(realpath "$1") source=$(realpath "$2")
package_versions "$packages"
deb=$packages/defocara_${debian}_amd64.deb imagelib=$packages/defocara-imagelib_${debian}_amd64.deb
[ -f "$deb" ] || fail "no $deb (scripts/package makes it)"
[ "$(id -u)" -eq 0 ] || skip "needs root (a chroot and its mounts)"
command -v mmdebstrap >/dev/null || skip "no mmdebstrap (scripts/install-deps installs it)"
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
cache=${DEFOCARA_ROOT_CACHE:-/var/cache/defocara-test-root}
mkdir -p "$cache/archives/partial"
root_tar=$cache/$suite-apt.tar

# Made once, under a lock: other runs wait for it rather than make their own.
exec 9>"$cache/lock"
flock 9
if [ ! -s "$root_tar" ]; then
    note "making a minimal $suite root (once; kept in $root_tar)"
    part=$cache/$suite-apt.part.tar  # (mmdebstrap tells the format by the name's ending)
    if ! mmdebstrap --variant=apt --skip=cleanup/apt/lists "$suite" "$part" >"$cache/mmdebstrap.log" 2>&1; then
        rm -rf "$part"
        skip "cannot make a Debian root (no network?): $(tail -3 "$cache/mmdebstrap.log" | tr '\n' ' ')"
    fi
    mv "$part" "$root_tar"
fi
flock -u 9

root=$(mktemp -d /var/tmp/defocara-root.XXXXXX)
cleanup() {
    umount "$root/var/cache/apt/archives" 2>/dev/null || true
    umount "$root/proc" 2>/dev/null || true
    umount "$root/dev/pts" 2>/dev/null || true
    rm -rf --one-file-system "$root"
}
trap cleanup EXIT
tar -C "$root" -xf "$root_tar"
mount -t proc proc "$root/proc"
mount -t devpts -o newinstance devpts "$root/dev/pts" 2>/dev/null || true  # for apt's log
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
# The downloads are shared, and apt locks them while it works: another run
# of this test (a second checkout's) waits here rather than fail on the lock.
exec 8>"$cache/archives.lock"
flock 8
cp "$deb" "$imagelib" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }

in_root apt-get update -qq >"$root/tmp/update.log" 2>&1 ||
    note "apt-get update failed, going on with the root's own lists: $(tail -1 "$root/tmp/update.log")"
# Fetching apart from installing: a fetch that fails for want of a network
# is no fault of the package; one that cannot resolve a dependency is.
get=(apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-unsafe-io)  # a throwaway root: no syncs
base=$(in_root dpkg-query -f '.\n' -W | wc -l)
if ! in_root "${get[@]}" --download-only "/tmp/$(basename "$deb")" >"$root/tmp/fetch.log" 2>&1; then
    if grep -qE 'Failed to fetch|Temporary failure resolving|Could not resolve|Unable to connect' "$root/tmp/fetch.log"; then
        skip "cannot fetch the package's dependencies (no network?): $(grep -m1 -E 'Failed|resolv|connect' "$root/tmp/fetch.log")"
    fi
    cat "$root/tmp/fetch.log"
    fail "apt-get cannot install the package on a clean $suite"
fi
in_root "${get[@]}" "/tmp/$(basename "$deb")" >"$root/tmp/install.log" 2>&1 ||
    { cat "$root/tmp/install.log"; fail "apt-get install ./$(basename "$deb")"; }
grep -E "^(Setting up defocara|The following NEW packages)" "$root/tmp/install.log" || true
brought=$(($(grep -c '^Setting up' "$root/tmp/install.log") - 1))
note "installed with its $brought dependencies on a root of $base packages ($(grep -m1 -o '[0-9.,]* [kMG]B of additional disk space' "$root/tmp/install.log" || true))"
# EXR, PNG and TIFF install small: OpenImageIO is the plug-in's package's.
if in_root dpkg-query -W -f '${Package}\n' | grep -i openimageio; then fail "the command alone brought OpenImageIO"; fi
[ "$brought" -le 40 ] || fail "the command alone brought $brought packages"

# Nothing the binaries load is missing there.
for f in /usr/bin/defocara /usr/lib/defocara/*.so; do
    if in_root sh -c "ldd $f" | grep 'not found'; then fail "$f needs a library the package does not bring"; fi
done

version_said=$(in_root defocara --version 2>&1 || true)
if [ -n "$(in_root defocara --version 2>/dev/null || true)" ]; then
    module=()
    echo "$version_said"
else
    fail "defocara --version on a clean root: $version_said"
fi
in_root mkdir /tmp/out
in_root defocara demo /tmp/out/demo.png "${module[@]}" || fail "defocara demo on a clean $suite"
in_root defocara demo --scene-only /tmp/out/scene.exr --size 480,270 "${module[@]}" >/dev/null || fail "defocara demo --scene-only"
in_root defocara demo --scene-only /tmp/out/scene.png --size 480,270 "${module[@]}" >/dev/null
sliders=(--focal-plane 4 --thickness 1 --max-radius 12 -q)
in_root defocara render /tmp/out/scene.exr /tmp/out/frame.exr "${sliders[@]}" "${module[@]}" || fail "an EXR render"
in_root defocara render /tmp/out/scene.png /tmp/out/frame.png --depth /tmp/out/scene.exr "${sliders[@]}" "${module[@]}" ||
    fail "a PNG render"
is_kind png "$root/tmp/out/demo.png"
is_kind exr "$root/tmp/out/frame.exr"
is_kind png "$root/tmp/out/frame.png"
# The first picture: only a point to focus on and a radius; the focused
# pixel comes out as it went in (checked below, with OpenImageIO).
in_root defocara render /tmp/out/scene.exr /tmp/out/first.exr --focus-at 250,124 --max-radius 12 ||
    fail "a render with only --focus-at and --max-radius"
# A JPEG needs the image library's plug-in: without it, one line naming the package.
if said=$(in_root defocara render /tmp/out/scene.exr /tmp/out/frame.jpg "${sliders[@]}" 2>&1); then
    fail "a JPEG rendered without the image library's plug-in"
fi
grep -F "apt install defocara-imagelib" <<<"$said" >/dev/null || fail "a JPEG without the plug-in said: $said"
in_root "${get[@]}" "/tmp/$(basename "$imagelib")" >"$root/tmp/install-imagelib.log" 2>&1 ||
    { cat "$root/tmp/install-imagelib.log"; fail "apt-get install ./$(basename "$imagelib")"; }
note "defocara-imagelib installed with its $(($(grep -c '^Setting up' "$root/tmp/install-imagelib.log") - 1)) dependencies ($(grep -m1 -o '[0-9.,]* [kMG]B of additional disk space' "$root/tmp/install-imagelib.log" || true))"
for f in /usr/lib/defocara/*.so; do
    if in_root sh -c "ldd $f" | grep 'not found'; then fail "$f needs a library the package does not bring"; fi
done
in_root defocara render /tmp/out/scene.exr /tmp/out/frame.jpg "${sliders[@]}" || fail "a JPEG render (the image library's module)"
is_kind jpg "$root/tmp/out/frame.jpg"
ls -l "$root/tmp/out" | tail -n +2
note "on a clean $suite: package installed, demo rendered, one frame rendered to $(cd "$root/tmp/out" && ls frame.* | tr '\n' ' ')"

# The Python module there: python3-defocara and what it declares, then a
# numpy frame rendered in three lines, and the README's example (through
# Debian's OpenImageIO for Python, which a user of it installs).
pydeb=$packages/python3-defocara_${debian}_amd64.deb
[ -f "$pydeb" ] || fail "no $pydeb (scripts/package makes it)"
cp "$pydeb" "$root/tmp/"
if ! in_root "${get[@]}" --download-only "/tmp/$(basename "$pydeb")" python3-openimageio >"$root/tmp/fetch-py.log" 2>&1; then
    if grep -qE 'Failed to fetch|Temporary failure resolving|Could not resolve|Unable to connect' "$root/tmp/fetch-py.log"; then
        skip "cannot fetch python3-defocara's dependencies (no network?): $(grep -m1 -E 'Failed|resolv|connect' "$root/tmp/fetch-py.log")"
    fi
    cat "$root/tmp/fetch-py.log"
    fail "apt-get cannot install python3-defocara on a clean $suite"
fi
in_root "${get[@]}" "/tmp/$(basename "$pydeb")" >"$root/tmp/install-py.log" 2>&1 ||
    { cat "$root/tmp/install-py.log"; fail "apt-get install ./$(basename "$pydeb")"; }
note "python3-defocara installed with its $(($(grep -c '^Setting up' "$root/tmp/install-py.log") - 1)) dependencies"
for f in /usr/lib/python3/dist-packages/defocara/*.so; do
    if in_root sh -c "ldd $f" | grep 'not found'; then fail "$f needs a library the package does not bring"; fi
done
said=$(in_root python3 -c 'import defocara; print(defocara.__version__)') || fail "import defocara on a clean $suite"
[ "defocara $said" = "$(head -1 <<<"$version_said")" ] || fail "defocara.__version__ is $said, the command says $version_said"
in_root python3 -c '
import numpy, defocara
frame, depth = numpy.random.rand(270, 480, 4).astype(numpy.float32), numpy.linspace(1, 10, 480, dtype=numpy.float32)[None].repeat(270, 0)
out = defocara.render(frame, depth, focal_plane=4, max_radius=12)
assert out.shape == (270, 480, 4) and out.dtype == numpy.float32' || fail "a numpy frame rendered on a clean $suite"
in_root "${get[@]}" python3-openimageio >"$root/tmp/install-oiio.log" 2>&1 ||
    { cat "$root/tmp/install-oiio.log"; fail "apt-get install python3-openimageio"; }
example=$(sed -n '/^## Python: `import defocara`/,/^## /p' "$source/README.md" | sed -n '/^```python$/,/^```$/p' | sed '1d;$d')
[ -n "$example" ] || fail "no Python example in the README"
printf '%s\n' "import OpenImageIO as oiio, defocara" "$example" >"$root/tmp/example.py"
in_root sh -c "cd /tmp/out && python3 /tmp/example.py" || fail "the README's Python example on a clean $suite"
is_kind exr "$root/tmp/out/out.exr"
note "on a clean $suite: import defocara $said, a numpy frame rendered, the README's example wrote out.exr"
in_root python3 -c '
import OpenImageIO as oiio, numpy
scene = oiio.ImageBuf("/tmp/out/scene.exr").get_pixels(oiio.FLOAT)[..., :4]
first = oiio.ImageBuf("/tmp/out/first.exr").get_pixels(oiio.FLOAT)[..., :4]
assert numpy.abs(first[124, 250] - scene[124, 250]).max() < 1e-6, (first[124, 250], scene[124, 250])
assert numpy.abs(first - scene).mean() > 1e-3, "nothing was blurred"' ||
    fail "the first render, with only --focus-at and --max-radius, did not keep the focused pixel sharp"
note "the first render, with only --focus-at and --max-radius, kept the focused pixel sharp"
