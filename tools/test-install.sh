#!/usr/bin/env bash
# The core as another program uses it: `cmake --install` of a build into a scratch
# prefix, then the example program built against the installed tree twice (through the
# CMake package and through pkg-config) and run on the sample image; its listing must
# equal the tool's own /D listing of that image.
# Usage: tools/test-install.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: test-install.sh BUILD_DIR}" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
work="$build/install-test"
rm -rf "$work"
mkdir -p "$work/run"
cmake --install "$build" --prefix "$work/prefix" >/dev/null

cmake -S "$top/examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/examples" >/dev/null
pc_dir=$(dirname "$(find "$work/prefix" -name optmix.pc | head -n 1)")
# shellcheck disable=SC2046
c++ "$top/examples/list_image.cpp" -o "$work/list_image_pc" $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs optmix)

"$build/tools/make_sample_image" "$work/run" >/dev/null
(cd "$work/run" && "$build/optmix" sample.bin /D >optmix.out)
for program in "$work/examples/list_image" "$work/list_image_pc"; do
  "$program" "$work/run/sample.bin" >"$work/run/example.out"
  # The example prints the chains first, then the listing: its last bytes are /D's.
  bytes=$(wc -c <"$work/run/optmix.out")
  if ! tail -c "$bytes" "$work/run/example.out" | cmp -s - "$work/run/optmix.out"; then
    echo "test-install: $program lists the sample image unlike optmix /D" >&2
    diff <(tail -c "$bytes" "$work/run/example.out") "$work/run/optmix.out" >&2 || true
    exit 1
  fi
done
echo "test-install: the example lists the sample image through the installed library, as optmix /D does"
