# Entry points for a fresh machine: `make demo` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
CLANG_BUILD ?= build-clang
WINDOWS_BUILD ?= build-windows
WEB_BUILD  ?= build-web
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: all deps build test test-plain test-asan test-clang test-install lint windows test-windows web test-web demo bench fuzz install package test-package clean

all: build

deps:
	@tools/ensure-deps.sh test

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPTMIX_BUILD_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: test-plain test-asan test-clang test-install lint

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOPTMIX_SANITIZE=ON -DOPTMIX_BUILD_TESTS=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The core as another program uses it: installed into a scratch prefix, the example
# built against it (CMake package and pkg-config) and run on the sample image.
test-install: build
	tools/test-install.sh $(BUILD)

# House checks: formatting (.clang-format) and clang-tidy (.clang-tidy) on the tool's code.
lint: build
	@tools/ensure-deps.sh lint
	tools/lint.sh $(BUILD)

# Portability guard: the tool and its helper programs with clang and libc++, warnings as
# errors (the toolchain of macOS), then a listing of the sample image with that build.
test-clang:
	@tools/ensure-deps.sh clang
	cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS="-stdlib=libc++ -lc++abi" \
	  -DOPTMIX_BUILD_TESTS=OFF >/dev/null
	cmake --build $(CLANG_BUILD) -j $(JOBS)
	rm -rf $(CLANG_BUILD)/smoke && mkdir -p $(CLANG_BUILD)/smoke
	$(CLANG_BUILD)/tools/make_sample_image $(CLANG_BUILD)/smoke >/dev/null
	cd $(CLANG_BUILD)/smoke && ../optmix sample.bin /D >/dev/null

# Windows: a static optmix.exe cross-built with MinGW-w64, run under Wine next to the
# Linux build on the same flow, with every output compared byte for byte.
# The toolchain file is given only when the build folder is configured the first time (CMake
# warns about a variable it no longer uses otherwise).
WINDOWS_CONFIGURE = if [ -f $(WINDOWS_BUILD)/CMakeCache.txt ]; then cmake $(WINDOWS_BUILD) -DOPTMIX_BUILD_TESTS=ON >/dev/null; \
	  else cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPTMIX_BUILD_TESTS=ON >/dev/null; fi

windows: build
	@tools/ensure-deps.sh windows
	@$(WINDOWS_CONFIGURE)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target optmix
	@if x86_64-w64-mingw32-objdump -p $(WINDOWS_BUILD)/optmix.exe | grep 'DLL Name' \
	  | grep -viE ' (kernel32|msvcrt|shell32|user32|advapi32|ws2_32)\.dll$$'; then \
	  echo "optmix.exe needs a DLL that Windows does not ship" >&2; exit 1; fi
	tools/wine-env.sh $(WINDOWS_BUILD) tools/windows-flow.sh $(BUILD) $(WINDOWS_BUILD)

# The whole test suite cross-built and run under Wine.
test-windows:
	@tools/ensure-deps.sh windows
	@$(WINDOWS_CONFIGURE)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	cd $(WINDOWS_BUILD) && ../tools/wine-env.sh . ctest --output-on-failure -j $(JOBS)

# The page: the core built with Emscripten into one self-contained file,
# $(WEB_BUILD)/optmix.html (WebAssembly, page, style and scripts inlined), at most 1.5 MiB.
# NODE_PATH lets Emscripten's tools find Debian's JavaScript modules under any node.
WEB_ENV = NODE_PATH=/usr/share/nodejs
WEB_PAGE_LIMIT = 1572864
web:
	@tools/ensure-deps.sh web
	$(WEB_ENV) emcmake cmake -S web -B $(WEB_BUILD)/wasm -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DOPTMIX_PAGE=$(abspath $(WEB_BUILD))/optmix.html >/dev/null
	$(WEB_ENV) cmake --build $(WEB_BUILD)/wasm -j $(JOBS)
	@size=$$(stat -c %s $(WEB_BUILD)/optmix.html); echo "$(WEB_BUILD)/optmix.html: $$size bytes"; \
	  if [ $$size -gt $(WEB_PAGE_LIMIT) ]; then echo "the page is over 1.5 MiB" >&2; exit 1; fi

# The page in a headless Chromium (web/test/): against the optmix binary and the core's
# layout document of the same images (layout_json, built on the host from the core).
# Only the programs the tests run are built here.
test-web: web
	@tools/ensure-deps.sh test
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target optmix make_sample_image
	cmake -S web -B $(WEB_BUILD)/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(WEB_BUILD)/native -j $(JOBS) --target layout_json
	cd web && npm ci --no-audit --no-fund --loglevel=error
	OPTMIX_BUILD=$(abspath $(BUILD)) OPTMIX_WEB_BUILD=$(abspath $(WEB_BUILD)) node --test --test-concurrency=1 web/test/*.test.mjs

# Only the tool and the sample-image generator, with only what they build with: no test is
# built (nor configured).
demo:
	@tools/ensure-deps.sh build
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPTMIX_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target optmix make_sample_image
	@tools/demo.sh $(BUILD)

# Throughput (Google Benchmark), then instructions per byte counted by callgrind: the
# codec per input kind, whole optmix runs (with the fixed cost of a run and the peak
# resident set), and the peers on the same input.
bench:
	@tools/ensure-deps.sh bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPTMIX_BUILD_TESTS=OFF \
	  -DOPTMIX_BUILD_BENCHMARKS=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(BENCH_BUILD)/bench/codec_bench
	bench/measure_codec.sh $(BENCH_BUILD)
	bench/measure_optmix.sh $(BENCH_BUILD)
	bench/measure_peers.sh $(BENCH_BUILD)

# libFuzzer targets (clang): FUZZ_SECONDS per target, FUZZ_TARGETS to choose some.
fuzz:
	@tools/ensure-deps.sh fuzz
	@command -v clang++ >/dev/null 2>&1 || { echo "make fuzz needs clang++ and libclang-rt-14-dev:" \
	  "apt-get install clang libclang-rt-14-dev"; exit 1; }
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DOPTMIX_FUZZ=ON -DOPTMIX_BUILD_TESTS=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run_fuzzers.sh $(FUZZ_BUILD)

# The tool stripped, its manual page, and the library with its headers, pkg-config file
# and CMake package.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX) --strip

# The Debian package, the Windows zip and the source tarball, in build-package/dist/.
package: build
	@tools/ensure-deps.sh package
	tools/package.sh build-package

# Two package builds are the same bytes; the Debian package passes lintian, installs and
# removes cleanly; the Windows zip's optmix.exe has its version resource and long names.
test-package: build
	@tools/ensure-deps.sh package
	tools/check-package.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(CLANG_BUILD) $(WINDOWS_BUILD) $(WEB_BUILD) \
	  build-package build-package-again
