# The project's entry point. `make` builds the optimised host tree (the
# simulator, build/bin/quna-sim) and the firmware images; `make test` builds
# and runs everything; `make demo` boots the simulated VM.

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3

# Debian packages the build needs. As root the Makefile installs what is
# missing; anyone else is told the one command to run.
PACKAGES := cmake ninja-build g++ clang lld llvm binutils libclang-rt-14-dev \
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev valgrind python3 clang-format
# The machine emulator and its peers, without their recommended packages:
# those bring UEFI firmware images, which have no place on this machine.
PACKAGES_NO_RECOMMENDS := qemu-system-x86 u-boot-qemu mtools dosfstools
# The event-log tools: a JSON library, and tpm2-tools as the tests' peer.
PACKAGES += nlohmann-json3-dev tpm2-tools
# quna-sim's setup menu: line editing and the full screen; its end-to-end test drives it under tmux.
PACKAGES += libedit-dev libncurses-dev tmux
# Linux on the emulator: its initramfs is busybox-static's busybox in a cpio archive.
PACKAGES += busybox-static cpio

HOST_DIR := build/host
ASAN_DIR := build/asan
FUZZ_DIR := build/fuzz

.PHONY: all deps host asan test demo fuzz fuzz-build fuzz-smoke bench bench-speed clean

all: host images

deps:
	@missing=""; plain=""; for p in $(PACKAGES) $(PACKAGES_NO_RECOMMENDS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' && continue; \
	  case " $(PACKAGES_NO_RECOMMENDS) " in *" $$p "*) plain="$$plain $$p" ;; *) missing="$$missing $$p" ;; esac; \
	done; \
	if [ -n "$$missing$$plain" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing$$plain"; \
	    apt-get update -q && \
	    { [ -z "$$missing" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; } && \
	    { [ -z "$$plain" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$plain; }; \
	  else \
	    echo "Missing packages. Run:"; \
	    [ -z "$$missing" ] || echo "  sudo apt-get install -y$$missing"; \
	    [ -z "$$plain" ] || echo "  sudo apt-get install -y --no-install-recommends$$plain"; \
	    exit 1; \
	  fi; \
	fi

$(HOST_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(HOST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

host: deps $(HOST_DIR)/build.ninja
	cmake --build $(HOST_DIR) -j $(JOBS)
	@mkdir -p build/bin && ln -sf ../host/bin/quna-sim build/bin/quna-sim

$(ASAN_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUNA_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" $(MACHINE_CMAKE_FLAGS)

asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

include images.mk
images: | deps
include harness/harness.mk
harness: | deps

# The images on the machine emulator (harness/): the PEI modules from the
# harness ROM's reset vector, on both chipsets and through real S3 suspends
# and resumes, and the DXE drivers on U-Boot (harness/uboot). The tests are
# CTest tests labelled "machine" in the sanitised tree, defined once the
# folders of the ROM and the images are known there; whatever they need built
# goes into MACHINE_TEST_DEPS. `make test` runs them with everything else.
MACHINE_TEST_DEPS += harness driver-check linux
MACHINE_CMAKE_FLAGS = -DQUNA_MACHINE_IMAGES=$(abspath $(IMG_DIR)) -DQUNA_MACHINE_OBJECTS=$(abspath $(IMG_OBJ)) \
  -DQUNA_LINUX=$(abspath $(LINUX_DIR))
.PHONY: machine-tests test-machine
machine-tests: $(ASAN_DIR)/build.ninja $(MACHINE_TEST_DEPS)
	@cmake $(ASAN_DIR) $(MACHINE_CMAKE_FLAGS) >/dev/null
# One run after the other, each with what it showed: the PM block, the waking
# modes, the halts.
test-machine: machine-tests
	cd $(ASAN_DIR) && ctest -L machine --output-on-failure --verbose

# Everything, tested: the sanitised host tree, the images and their checks,
# the tree's formatting, and a short run of every fuzz target.
# The unit and end-to-end tests run last, so that their summary closes the run.
test: asan images host machine-tests
	$(MAKE) --no-print-directory format-check
	$(MAKE) --no-print-directory images IMG_DIR=build/images-again IMG_OBJ=build/images-again/obj >/dev/null
	tools/check_images.sh $(IMG_DIR) $(HOST_DIR) build/images-again
	$(MAKE) --no-print-directory fuzz-smoke
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)

demo: host images
	tools/demo.sh

fuzz-build: deps
	@if [ -f fuzz/CMakeLists.txt ]; then \
	  [ -f $(FUZZ_DIR)/build.ninja ] || CC=clang CXX=clang++ cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug; \
	  cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers; fi

fuzz: fuzz-build
	tools/run_fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	tools/run_fuzzers.sh $(FUZZ_DIR) $(FUZZ_SMOKE_SECONDS)

bench: deps
	cmake -S . -B $(HOST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUNA_BENCH=ON
	cmake --build $(HOST_DIR) -j $(JOBS)
	tools/run_bench.sh $(HOST_DIR)
	tools/count_instructions.sh $(HOST_DIR)

# The speed figures alone (SHA-384, the memory primitives, the cross-check,
# what the load and store units give),
# a few minutes in an already configured tree; the table goes to
# $(HOST_DIR)/bench-results/speed.txt.
bench-speed: deps
	cmake -S . -B $(HOST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUNA_BENCH=ON
	cmake --build $(HOST_DIR) -j $(JOBS) --target sha384_bench strings_bench strings_image_bench speed_cycles memory_floor
	tools/run_bench.sh --speed $(HOST_DIR)

# The tree's C++ in the style of .clang-format: format rewrites the files,
# format-check lists those that differ and fails.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')
format: deps
	clang-format -i $(FORMAT_FILES)

format-check: deps
	@[ -n "$(FORMAT_FILES)" ] || { echo "format-check: no C++ files (not a git checkout?)"; exit 1; }
	@clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format-check: $(words $(FORMAT_FILES)) files in the tree's style"

clean:
	rm -rf build
