# The commands a newcomer needs; see README.md.
.PHONY: run test build production package deps clean demo bench bench-deps soak tsan fuzz windows windows-deps windows-test windows-package

JOBS ?= $(shell nproc)
# Lets ccache share results between checkouts in different folders (a CI clone, a worktree).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

production: deps
	cmake --preset production
	cmake --build --preset production -j $(JOBS)

# build/production/korvane_<version>_amd64.deb: the production program as a systemd service.
package: production
	cmake --build --preset production --target package

run: build
	./build/release/korvane $(ARGS)

test: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

# The unit and loopback integration tests under ThreadSanitizer (no lab tests, no page tests).
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Every fuzz target (tests/fuzz) for FUZZ_SECONDS each under AddressSanitizer and UBSan; a crash fails.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build

demo: build
	scripts/demo.sh

# Our proxy beside squid, tinyproxy, dante and microsocks in the lab (needs root); bench/README.md.
# QUICK=1: one short round (a couple of minutes) instead of three (about 15 minutes).
# BENCH_ARGS="--ours before=PATH --ours after=PATH": builds of ours to compare in the same run.
bench: build bench-deps
	python3 bench/proxy_bench.py $(if $(QUICK),--quick) $(BENCH_ARGS)

# Soak and fault bench in the lab (needs root, not part of CI): 10,000 idle tunnels, 1,000,000 requests,
# UDP bursts, a pulled link, silent DNS, a hanging echo; writes the "Soak" section of bench/RESULTS.md.
# QUICK=1: smaller counts, about two minutes, written to build/bench/SOAK-quick.md.
soak: build bench-deps
	python3 bench/soak.py $(if $(QUICK),--quick) $(SOAK_ARGS)

bench-deps:
	@scripts/install-bench-deps.sh

# Windows: static programs cross-built with mingw-w64 (scripts/windows-deps.sh prepares the machine once),
# build/windows/korvane.exe (mode "development") and build/windows-production/korvane.exe.
windows: deps windows-deps
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	cmake --preset windows-production
	cmake --build --preset windows-production -j $(JOBS)

windows-deps:
	@scripts/windows-deps.sh

# The Windows test programs, run under wine.
windows-test: deps windows-deps
	@scripts/wine-run.sh --prepare
	cmake --preset windows-test
	cmake --build --preset windows-test -j $(JOBS)
	ctest --preset windows-test -j $(JOBS)

# build/korvane-<version>-windows-x64.zip: the production program, a README for Windows users, licences.
windows-package: windows
	scripts/windows-package.sh
