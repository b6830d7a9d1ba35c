#!/usr/bin/env bash
# The project's house checks: every C++ file formatted as .clang-format says, and the
# tool's own code (not the tests) clean under the checks of .clang-tidy.
# Usage: tools/lint.sh BUILD_DIR   (a configured build, for compile_commands.json)
set -euo pipefail
build=${1:?usage: lint.sh BUILD_DIR}
cd "$(dirname "$0")/.."
status=0

# Formatting: clang-format says nothing about a file it would leave as it is.
if ! git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror 2>"$build/lint-format.txt"; then
  echo "lint: files not formatted as .clang-format says (clang-format -i FILE):" >&2
  grep -o '^[^:]*\.[ch]pp' "$build/lint-format.txt" | sort -u >&2
  status=1
fi

# clang-tidy over the tool's sources; the Windows platform file only builds for Windows.
# It reads the build's compile commands without the options only GCC knows.
tidy=$(mktemp -d)
trap 'rm -rf "$tidy"' EXIT
sed -E 's/ -fno-(tree-pre|code-hoisting|thread-jumps)//g' "$build/compile_commands.json" >"$tidy/compile_commands.json"
sources=$(git ls-files 'base/*.cpp' 'lzh/*.cpp' 'format/*.cpp' 'image/*.cpp' 'convert/*.cpp' 'report/*.cpp' \
  'cli/*.cpp' | grep -v platform_windows.cpp)
if ! echo "$sources" | xargs -P "$(nproc 2>/dev/null || echo 2)" -n 1 clang-tidy -p "$tidy" --quiet \
  >"$build/lint-tidy.txt" 2>&1; then
  grep -E 'warning:|error:' "$build/lint-tidy.txt" >&2 || cat "$build/lint-tidy.txt" >&2
  status=1
fi
# The core is pure: its libraries define no writable data and call no stdio, file or
# process-ending function (nm of the built archives).  Formatting into memory (snprintf,
# which the JSON library uses for \u escapes) touches no file.
calls='fopen|fopen64|fread|fwrite|fprintf|printf|puts|putc|fputs|fputc|fflush|fclose|open|open64|openat|read|write|close|exit|_exit|quick_exit|abort|remove|rename|unlink|stdout|stderr|stdin|putchar|vfprintf|sprintf|__printf_chk|__fprintf_chk|fdopen|fileno|stat|fstat|lstat|getenv|system'
for layer in lzh format image convert report; do
  archive="$build/$layer/liboptmix_$layer.a"
  [ -f "$archive" ] || { echo "lint: $archive is not built" >&2; status=1; continue; }
  writable=$(nm -C --defined-only "$archive" | awk '$2 ~ /^[BbDd]$/' | grep -v -E 'guard variable|typeinfo|vtable' || true)
  used=$(nm -u "$archive" | awk '{print $2}' | grep -x -E "$calls" | sort -u | tr '\n' ' ' || true)
  if [ -n "$writable" ] || [ -n "$used" ]; then
    echo "lint: the core library $layer is not pure:" >&2
    [ -z "$writable" ] || echo "$writable" | sed 's/^/  writable data: /' >&2
    [ -z "$used" ] || echo "  calls: $used" >&2
    status=1
  fi
done

[ $status -eq 0 ] && echo "lint: formatting, clang-tidy and the core's purity checks clean"
exit $status
