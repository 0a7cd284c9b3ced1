#!/usr/bin/env bash
# Checks that every tracked C and C++ file (*.c *.h *.cpp *.hpp) follows the
# tree's .clang-format (clang-format 14), changing nothing. Lists the files
# that do not and fails; `clang-format -i FILE` formats one.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null; then
    formatter=$candidate
    break
  fi
done
if [ -z "$formatter" ]; then
  echo "check-format.sh: clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp')
else
  mapfile -d '' files < <(find . -path ./build\* -prune -o -path '*/node_modules' -prune -o \
    -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
fi

# One run over all files: each file that differs gets "FILE:LINE:COL: error:"
# lines on standard error (a file it cannot read gets an error line too).
report=$(printf '%s\0' "${files[@]}" |
  xargs -0 -r "$formatter" --style=file --dry-run --Werror 2>&1 >/dev/null || true)
mapfile -t unformatted < <(printf '%s\n' "$report" |
  sed -n -E 's/^(.+):[0-9]+:[0-9]+: (error|warning):.*/\1/p' | sort -u)
if [ ${#unformatted[@]} -eq 0 ] && [ -n "$report" ]; then
  printf '%s\n' "$report" >&2
  echo "check-format.sh: $formatter failed" >&2
  exit 2
fi

if [ ${#unformatted[@]} -gt 0 ]; then
  echo "These files do not follow .clang-format (fix with: $formatter -i FILE...):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "All ${#files[@]} C and C++ files follow .clang-format."
