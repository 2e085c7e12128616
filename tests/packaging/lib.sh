# Shared by the packaging tests: what they print, how they fail or skip, and
# how they run an installed command as a user would, with the source and
# build trees out of its sight.
set -euo pipefail
# After a pipe, grep reads to the end (>/dev/null, not -q): with pipefail, a
# producer killed by SIGPIPE when grep -q stops at its first match fails the
# line now and then.

# 77: skipped, with the reason (ctest's SKIP_RETURN_CODE).
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
note() { echo "-- $*"; }
# A step that waits for a piece of the command still to come.
pending() { echo "PENDING: $*"; }

# The version the packages must carry, from effect/version.h: "1.6.0".
version_number() {
    local h=$1 major minor bug
    major=$(sed -n 's/^#define DEFOCARA_VERSION_MAJOR \([0-9]*\)$/\1/p' "$h")
    minor=$(sed -n 's/^#define DEFOCARA_VERSION_MINOR \([0-9]*\)$/\1/p' "$h")
    bug=$(sed -n 's/^#define DEFOCARA_VERSION_BUG \([0-9]*\)$/\1/p' "$h")
    [ -n "$major" ] && [ -n "$minor" ] && [ -n "$bug" ] || fail "$h: no version"
    echo "$major.$minor.$bug"
}

# What the packages in a folder (or a build tree) call themselves, as
# cmake/version.cmake named them: sets `version` (the command's text, as
# the tarball's and the zip's names carry it: 1.6.0, 1.6.0-5-gabc1234) and
# `debian` (the .deb's: 1.6.0, 1.6.0+5.gabc1234).
package_versions() {
    local file=$1/VERSION
    [ -f "$file" ] || file=$1/version.txt
    [ -f "$file" ] || fail "no $1/VERSION (scripts/package writes it)"
    read -r version debian <"$file"
    [ -n "$version" ] && [ -n "$debian" ] || fail "$file: no version"
}

# Runs "$@" with each folder before "--" hidden under an empty tmpfs, in a
# mount namespace of its own: as if the trees had been deleted. Without the
# right to mount (not root) it runs with them in place, and says so.
without_trees() {
    local dirs=()
    while [ "$1" != -- ]; do dirs+=("$1"); shift; done
    shift
    if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
        unshare --mount --propagation private -- bash -c '
            while [ "$1" != -- ]; do  # (a folder inside one hidden already is gone)
                [ ! -d "$1" ] || mount -t tmpfs -o size=1m,mode=755 hidden "$1" || exit 99; shift
            done
            shift; exec "$@"' hide "${dirs[@]}" -- "$@"
    else
        note "cannot hide ${dirs[*]} (no right to mount): running with them in place"
        "$@"
    fi
}

# The installed command's --version (empty when it fails).
installed_version() { "$1" --version 2>/dev/null || true; }

# The installed command finds lib/defocara/ beside its bin/ by itself: no --module.
module_args() {
    [ -n "$(installed_version "$1/bin/defocara")" ] || fail "$1/bin/defocara --version fails (no module found?)"
}

# The file is a PNG, an OpenEXR or a JPEG by its first bytes.
is_kind() {
    local kind=$1 file=$2 magic
    [ -s "$file" ] || fail "$file: missing or empty"
    magic=$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')
    case $kind in
        png) [ "$magic" = 89504e47 ] ;;
        exr) [ "$magic" = 762f3101 ] ;;
        jpg) [ "${magic:0:6}" = ffd8ff ] ;;
    esac || fail "$file: not a $kind file (starts $magic)"
}

# Bash completes these words (the last being completed) into lines, as
# bash-completion calls the function, in a bash of its own.
complete_words() {
    local script=$1; shift
    bash --norc --noprofile -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        _defocara; printf "%s\n" "${COMPREPLY[@]}"' complete "$script" "$@"
}

# The bash completion offers subcommands, options and enumerated values.
check_bash_completion() {
    local script=$1 offered
    offered=$(complete_words "$script" defocara "")
    for sub in render probe demo about info farm view; do
        grep -qx "$sub" <<<"$offered" || fail "bash completion: no subcommand $sub in: $offered"
    done
    offered=$(complete_words "$script" defocara render --max-r)
    [ "$offered" = --max-radius ] || fail "bash completion: defocara render --max-r gave: $offered"
    offered=$(complete_words "$script" defocara render --scale "")
    [ "$(sort <<<"$offered" | tr '\n' ' ')" = "1 1/2 1/4 " ] || fail "bash completion: --scale values: $offered"
    offered=$(complete_words "$script" defocara farm "")
    for sub in submit status retry; do
        grep -qx "$sub" <<<"$offered" || fail "bash completion: no farm subcommand $sub in: $offered"
    done
    note "bash completes subcommands, --max-radius and --scale's values"
}

# Every file the README in the folder links (its pictures, docs/) is there
# beside it.
check_readme_links() {
    local doc=$1 link n=0
    [ -f "$doc/README.md" ] || fail "no README.md in $doc"
    while IFS= read -r link; do
        [ -f "$doc/$link" ] || fail "the README links $link, which is not installed in $doc"
        n=$((n + 1))
    done < <(grep -o '](\([^)#:]*\))' "$doc/README.md" | sed 's/^](//; s/)$//' | sort -u)
    [ "$n" -gt 0 ] || fail "found no link in $doc/README.md"
    note "every file the README links is installed beside it ($n)"
}

# Every ELF file below the folder is stripped, and needs no run path.
check_stripped() {
    local file
    while IFS= read -r file; do
        head -c 4 "$file" | grep ELF >/dev/null || continue
        if readelf -S "$file" | grep -E '\.debug_info|\.symtab' >/dev/null; then fail "$file is not stripped"; fi
        if readelf -d "$file" | grep -E 'RPATH|RUNPATH' >/dev/null; then fail "$file carries a run path"; fi
    done < <(find "$1" -type f)
}
