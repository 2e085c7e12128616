# The two set-up commands of the README (scripts/demo, scripts/test), and
# what they are made of. Those scripts install the packages first; the
# targets here only build and test, so `make build` and `make check` stay
# quick (`make deps` installs on its own).
.PHONY: deps demo test check build build-asan build-tsan build-fuzz test-default test-asan test-tsan test-fuzz
.PHONY: build-windows test-windows package build-plain test-reproducible

deps:
	bash scripts/install-deps

build:
	cmake --preset default >/dev/null
	cmake --build --preset default

build-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan

# The main job: the effect on its embedded demo scene.
demo: build
	./build/default/bin/defocara demo

# The Linux tests also check the cross-built Windows DLL's resources and symbols.
WINDOWS_DLL := $(CURDIR)/build/windows/bin/Defocara.dll

# The packages' tests take the folder scripts/package fills (build/packages).
PACKAGES := $(CURDIR)/build/packages

test-default: build build-windows package
	cmake --preset default -DDEFOCARA_WINDOWS_DLL=$(WINDOWS_DLL) -DDEFOCARA_PACKAGES=$(PACKAGES) >/dev/null
	cmake --build --preset default
	ctest --preset default

test-asan: build-asan
	ctest --preset asan

# For quick work: the Linux suites under the default preset, without the
# Windows leg (its DLL tests are skipped) and without the packages (the
# install into a prefix still runs). `make test` runs every leg.
check:
	cmake --preset default -DDEFOCARA_WINDOWS_DLL= -DDEFOCARA_PACKAGES= >/dev/null
	cmake --build --preset default
	ctest --preset default -j $$(nproc)

build-tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan

# The multi-threaded render tests under ThreadSanitizer.
test-tsan: build-tsan
	ctest --preset tsan

# The scene fuzzer: clang and libFuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer; the libraries carry coverage only.
build-fuzz:
	CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DDEFOCARA_SANITIZE=address,undefined,fuzzer-no-link -DDEFOCARA_BUILD_FUZZ=ON \
	  -DDEFOCARA_BUILD_TESTS=OFF -DDEFOCARA_BUILD_BENCH=OFF -DDEFOCARA_BUILD_CLI=OFF >/dev/null
	cmake --build build/fuzz

# About a minute of fuzzing from the seed corpus; a crash or a broken
# invariant fails the run and leaves its input in build/fuzz/.
test-fuzz: build-fuzz
	mkdir -p build/fuzz/corpus
	./build/fuzz/bin/defocara_fuzz -max_total_time=60 -timeout=30 -rss_limit_mb=4096 \
	  -artifact_prefix=build/fuzz/ -print_final_stats=1 build/fuzz/corpus fuzz/corpus

build-windows:
	cmake --preset windows >/dev/null
	cmake --build --preset windows

# What users install, from release builds, into build/packages/: the Debian
# package (and its -dbg), the Linux tarball and the plug-in zip for the host.
package:
	bash scripts/package

# The Windows module and its tests under wine, in a prefix made for the run.
# Under wine on a loaded machine a test process now and then fails to start
# (no output, 0.00 s); a second start tells that from a test that fails.
test-windows: build-windows
	bash scripts/wine-ctest build/windows --preset windows --repeat until-pass:2

# Two release builds of the tree in two folders make the same .deb packages,
# byte for byte (build/release, scripts/package's, and build/reproducible).
test-reproducible: package
	bash scripts/check-reproducible

# The build most people and Debian's tooling run: no preset, CMake's default
# (Makefile) generator, which unlike Ninja makes no output's folder itself.
build-plain:
	cmake -S . -B build/plain >/dev/null
	cmake --build build/plain
	./build/plain/bin/defocara --version

# Every test under both presets, the threaded ones under ThreadSanitizer too,
# a bounded fuzz run, the Windows leg under wine, the packages as users
# install them (and made again in another folder, the same bytes), and the
# plain build.
test: test-default test-asan test-tsan test-fuzz test-windows test-reproducible build-plain
