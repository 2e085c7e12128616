#!/usr/bin/env bash
# Every source file of cli/ is named in the house table of docs/design.md,
# in its folder's row (as `name`, `name.h`, `name.*` ...), so that the map
# a newcomer reads first never falls behind the tree.
#   house_table.sh SOURCE_DIR
set -euo pipefail
root=$1
design=$root/docs/design.md
missing=0
while IFS= read -r file; do
  rel=${file#"$root"/}
  folder=$(dirname "$rel")/
  name=$(basename "$rel")
  stem=${name%.*}
  row=$(grep -F "| \`$folder\` |" "$design" || true)
  if [ -z "$row" ]; then
    echo "docs/design.md: the house table has no row for $folder ($rel)"
    missing=1
  elif ! grep -qE "\`$stem(\.[a-z*]+)?\`" <<<"$row"; then
    echo "docs/design.md: $rel is not named in the row of $folder"
    missing=1
  fi
done < <(find "$root/cli" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.html' -o -name '*.css' -o -name '*.js' \) | sort)
exit "$missing"
