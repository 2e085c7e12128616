# The two set-up commands of the README, and what they are made of.
.PHONY: deps demo test build build-asan build-tsan test-default test-asan test-tsan

deps:
	bash scripts/install-deps

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan

# The main job: the effect on its embedded demo scene.
demo: build
	./build/default/bin/defocara demo

test-default: build
	ctest --preset default

test-asan: build-asan
	ctest --preset asan

build-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan

# The multi-threaded render tests under ThreadSanitizer.
test-tsan: build-tsan
	ctest --preset tsan

# Every test under both presets, the threaded ones under ThreadSanitizer too.
test: test-default test-asan test-tsan
