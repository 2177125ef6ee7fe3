# The two commands a newcomer needs (as root on a fresh Debian 12 machine):
#   make run    install what is missing, build, and start Bastion Anvil
#   make test   install what is missing, build, and run every test
SHELL := /bin/bash
.PHONY: run test build package bench dev clean fuzz test-sanitize

run:
	scripts/setup.sh build
	scripts/build.sh
	build/src/app/bastion-anvil

test:
	scripts/setup.sh test
	scripts/build.sh
	scripts/test.sh

build:
	scripts/setup.sh build
	scripts/build.sh

# The Debian package (build/package/bastion-anvil_VERSION_ARCH.deb), packed from the build.
package: build
	cd $${ANVIL_BUILD_DIR:-build} && cpack

# Benchmarks are run on demand; each reports against a baseline measured in the same run.
bench: build
	scripts/bench.sh

# libFuzzer targets (clang), each for FUZZ_SECONDS (default 60); crashes land in build-fuzz/crashes.
FUZZ_SECONDS ?= 60
fuzz:
	scripts/setup.sh fuzz
	scripts/fuzz.sh $(FUZZ_SECONDS)

# The back-end unit and integration suites under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	scripts/setup.sh test
	scripts/test-sanitize.sh

# The development page: Vite's server with hot reload, shown in the desktop window.
dev: build
	(cd ui && source ../scripts/node-path.sh && exec node node_modules/vite/bin/vite.js --strictPort) & vite=$$!; \
	sleep 2; build/src/app/bastion-anvil --dev; kill $$vite

clean:
	rm -rf build build-fuzz build-sanitize ui/dist
