# The commands a newcomer needs; see README.md.
.PHONY: run test build production package deps clean demo bench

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

clean:
	rm -rf build

demo: build
	scripts/demo.sh

bench: build
	python3 bench/idle_tunnels.py --binary build/release/bench/korvane_bench_proxy_port --tunnels 1000
