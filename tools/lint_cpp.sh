#!/usr/bin/env bash
# Checks that every C++ source under native/ is formatted as .clang-format
# says; with --fix, formats them in place.  The formatter is $CLANG_FORMAT,
# else the project's .venv/bin/clang-format, else clang-format on PATH; the
# style is pinned to clang-format 19.1.7 (pip install clang-format==19.1.7),
# whose output other versions may not match.
set -euo pipefail
cd "$(dirname "$0")/.."
want=19.1.7
fmt=${CLANG_FORMAT:-}
if [ -z "$fmt" ]; then
  if [ -x .venv/bin/clang-format ]; then fmt=.venv/bin/clang-format; else fmt=clang-format; fi
fi
if ! command -v "$fmt" >/dev/null 2>&1; then
  echo "error: $fmt not found (pip install clang-format==$want)" >&2
  exit 2
fi
version=$("$fmt" --version | sed -n 's/.*clang-format version \([0-9.]*\).*/\1/p')
if [ "$version" != "$want" ]; then
  echo "warning: $fmt is version $version; the style is checked with $want" >&2
fi
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- 'native/*.cpp' 'native/*.hpp')
if [ "${1:-}" = "--fix" ]; then
  "$fmt" -i "${files[@]}"
else
  "$fmt" --dry-run --Werror "${files[@]}"
fi
