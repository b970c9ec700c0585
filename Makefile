# Front door. Every target installs what is missing first, so a fresh Debian machine needs
# only `make run` or `make test`.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
FUZZ_SECONDS ?= 20
# Scenario files run side by side; each starts its own sim and recorder on free ports.
E2E_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)
# ccache shares objects between checkouts of the tree (paths are made relative to it).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

# `make install` / `make uninstall`: under $(DESTDIR)$(PREFIX), as usual.
PREFIX ?= /usr/local
DESTDIR ?=
# Where `make deb` leaves the package.
DEBDIR ?= .
# install and deb build the tree first, unless NO_BUILD is set: the package tests run beside
# scenarios that use the built binary, which a rebuild would swap under them.
BUILD_FIRST := $(if $(NO_BUILD),,build)

.PHONY: install uninstall deb demo deps build build-asan build-tsan build-fuzz run test unit asan tsan fuzz e2e bench format

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZELVO_SANITIZE=address,undefined -DZELVO_BENCH=OFF >/dev/null
	cmake --build build-asan -j $(JOBS)

build-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZELVO_SANITIZE=thread -DZELVO_BENCH=OFF >/dev/null
	cmake --build build-tsan -j $(JOBS)

build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZELVO_FUZZ=ON -DZELVO_TESTS=OFF -DZELVO_BENCH=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)

# The recorder with its config and record folders in ./run/.
run: build
	mkdir -p run
	./build/src/app/zelvolive -config run -record run

# The recorder against the simulated site (folders in ./run/demo/).
demo: build
	/usr/bin/python3 scripts/demo.py

# The binary (stripped, as in the package), the unit (in $(PREFIX)/lib/systemd/system), its
# system user (sysusers.d), the man page, the README, and the font alias in /etc/fonts/conf.d,
# where fontconfig looks whatever the prefix. Installed for real (no DESTDIR), the user is
# created and systemd told of the unit.
install: $(BUILD_FIRST)
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)" --strip
	@if [ -z "$(DESTDIR)" ]; then \
	  if command -v systemd-sysusers >/dev/null; then systemd-sysusers "$(PREFIX)/lib/sysusers.d/zelvolive.conf"; fi; \
	  if [ -d /run/systemd/system ]; then systemctl daemon-reload; fi; \
	  echo "已安装；作为服务运行：systemctl enable --now zelvolive"; \
	fi

# Removes what `make install` listed for the same PREFIX and DESTDIR; settings and recordings in
# /var/lib/zelvolive and the system user stay.
uninstall:
	@m="$(DESTDIR)$(PREFIX)/share/zelvolive/install_manifest.txt"; \
	if [ ! -f "$$m" ]; then echo "没有找到 $$m，这个 PREFIX / DESTDIR 下没有用 make install 装过" >&2; exit 1; fi; \
	while IFS= read -r f; do [ -n "$$f" ] && rm -f "$(DESTDIR)$$f" && echo "-- Removed: $(DESTDIR)$$f"; done < "$$m"; \
	rmdir "$(DESTDIR)$(PREFIX)/share/zelvolive" "$(DESTDIR)$(PREFIX)/share/doc/zelvolive" 2>/dev/null || true; \
	if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then \
	  systemctl daemon-reload; \
	  if systemctl is-active --quiet zelvolive; then echo "zelvolive 服务仍在运行：systemctl disable --now zelvolive"; fi; \
	fi

# The Debian package, made by CPack from the build above (nothing is compiled again).
deb: $(BUILD_FIRST)
	rm -rf build/package
	cpack --config build/CPackConfig.cmake -B build/package >build/cpack.log 2>&1 || { cat build/cpack.log; exit 1; }
	cp build/package/zelvolive_*.deb "$(DEBDIR)/"
	@echo "已生成 $$(cd build/package && ls zelvolive_*.deb)：sudo apt install ./$$(cd build/package && ls zelvolive_*.deb)"

unit: build
	cd build && ctest --output-on-failure -j $(JOBS)

asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# Concurrency-heavy suites carry the ctest label "tsan".
tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) -L tsan

fuzz: build-fuzz
	@bash scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

e2e: build
	ZELVO_BIN=$(CURDIR)/build/src/app/zelvolive /usr/bin/python3 -m pytest -q -n $(E2E_JOBS) tests/e2e

test: unit asan tsan fuzz e2e

bench: build
	@bash scripts/run-benches.sh build

format:
	find src lib tests bench -name '*.cpp' -o -name '*.h' | xargs -r clang-format -i
