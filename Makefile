# The two set-up commands of the README, and what they are made of.
.PHONY: deps demo test build build-asan test-default test-asan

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

# Every test, under both presets.
test: test-default test-asan
