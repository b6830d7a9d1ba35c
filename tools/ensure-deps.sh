#!/usr/bin/env bash
# Checks for the tools and libraries the build needs and installs the missing ones with
# apt-get when that is possible (running as root); otherwise prints the line to run.
#   tools/ensure-deps.sh build      the Linux build of the tool (make demo, make install)
#   tools/ensure-deps.sh test       ... and its tests
#   tools/ensure-deps.sh bench      ... and valgrind (instruction counts)
#   tools/ensure-deps.sh fuzz       ... and clang with libFuzzer
#   tools/ensure-deps.sh clang      ... and clang with libc++ (the portability build)
#   tools/ensure-deps.sh lint       ... and clang-format and clang-tidy
#   tools/ensure-deps.sh package    ... and what the packages are made and checked with
#   tools/ensure-deps.sh windows    ... and MinGW-w64, GoogleTest's sources and Wine
#   tools/ensure-deps.sh web        ... and Emscripten, Chromium and Node.js with npm (the page)
# Packages are installed without their recommendations (Wine's would pull in a desktop).
set -euo pipefail

want=${1:-build}
missing=()
# What the tool itself builds with (make demo, make install).
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
[ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
case "$want" in
  build) ;;
  test)
    # The tests: GoogleTest, the JSON Schema validator of the layout tests, pkg-config for
    # the install test.
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    /usr/bin/python3 -c "import jsonschema" >/dev/null 2>&1 || missing+=(python3-jsonschema)
    command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
    ;;
  bench)
    [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
    command -v valgrind >/dev/null 2>&1 || missing+=(valgrind)
    ;;
  fuzz)
    command -v clang++ >/dev/null 2>&1 || missing+=(clang)
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 \
      || missing+=(libclang-rt-14-dev)
    ;;
  package)
    command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-posix)
    command -v wine >/dev/null 2>&1 || missing+=(wine)
    [ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
    # groff with its HTML device (the manual in the zip), git (the commit's time and sources).
    { command -v groff >/dev/null 2>&1 && [ -f /usr/share/groff/current/font/devhtml/DESC ]; } || missing+=(groff)
    command -v git >/dev/null 2>&1 || missing+=(git)
    command -v lintian >/dev/null 2>&1 || missing+=(lintian)
    command -v unzip >/dev/null 2>&1 || missing+=(unzip)
    command -v python3 >/dev/null 2>&1 || missing+=(python3)
    ;;
  lint)
    command -v clang-format >/dev/null 2>&1 || missing+=(clang-format)
    command -v clang-tidy >/dev/null 2>&1 || missing+=(clang-tidy)
    command -v git >/dev/null 2>&1 || missing+=(git)
    ;;
  clang)
    command -v clang++ >/dev/null 2>&1 || missing+=(clang)
    ls /usr/lib/llvm-*/include/c++/v1/vector >/dev/null 2>&1 || missing+=(libc++-dev)
    ls /usr/lib/llvm-*/lib/libc++abi.a >/dev/null 2>&1 || missing+=(libc++abi-dev)
    ;;
  windows)
    # The posix thread model: std::thread, std::mutex and GoogleTest need it.
    command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-posix)
    [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
    command -v wine >/dev/null 2>&1 || missing+=(wine)
    [ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
    ;;
  web)
    command -v em++ >/dev/null 2>&1 || missing+=(emscripten)
    command -v chromium >/dev/null 2>&1 || missing+=(chromium)
    command -v node >/dev/null 2>&1 || missing+=(nodejs)
    command -v npm >/dev/null 2>&1 || missing+=(npm)
    ;;
  *) echo "usage: $0 build|test|bench|fuzz|clang|lint|package|windows|web" >&2; exit 2 ;;
esac

[ ${#missing[@]} -eq 0 ] && exit 0

line="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # apt's chatter (debconf's notes among it) goes to a log that is shown only on failure.
  log=$(mktemp)
  if apt-get update -qq >"$log" 2>&1 && apt-get install -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
    rm -f "$log"
    exit 0
  fi
  cat "$log" >&2
  rm -f "$log"
  echo "apt-get could not install the packages; run as root: $line" >&2
  exit 1
fi
echo "Missing build dependencies. Run as root: $line" >&2
exit 1
