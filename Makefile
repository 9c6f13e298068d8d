# make run   installs what is missing, builds, starts ax-host
# make test  installs what is missing, builds, runs every test, then each
#            fuzz target for 30 s (FUZZ_SECONDS; FUZZ_SECONDS=0 leaves them out)
# make fuzz  runs the fuzz targets for FUZZ_SECONDS each
# make test-speechless  configures a build without speech input at all
#            (-DAX_SPEECH=OFF, as on macOS) and runs the test of its speech
#            paths; make test already tests ax-host-speechless, built beside
#            ax-host
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
CMAKE_FLAGS ?=
ifdef CI
CMAKE_FLAGS += -DAX_WERROR=ON
endif

.PHONY: all deps configure build run test test-speechless fuzz bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/ax-host

# The fuzz targets build while the suite runs, at the lowest priority, in
# the processor time the tests leave idle.
test: build
	@fuzz=""; \
	if [ "$(FUZZ_SECONDS)" != 0 ]; then \
	  nice -n 19 scripts/fuzz --build-only --build $(BUILD)-fuzz --jobs $(JOBS) & fuzz=$$!; \
	fi; \
	(cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600); suite=$$?; \
	if [ -n "$$fuzz" ]; then wait $$fuzz || exit 1; fi; \
	[ $$suite -eq 0 ] || exit $$suite; \
	if [ -n "$$fuzz" ]; then scripts/fuzz --seconds $(FUZZ_SECONDS) --build $(BUILD)-fuzz --jobs $(JOBS); fi

test-speechless: deps
	@cmake -S . -B $(BUILD)-speechless -G Ninja $(CMAKE_FLAGS) -DAX_SPEECH=OFF -DAX_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-speechless -j $(JOBS) --target speech_build_tests
	@cd $(BUILD)-speechless && ctest --output-on-failure -j $(JOBS) --timeout 600 -R '^SpeechBuild\.'

fuzz: deps
	@scripts/fuzz --seconds $(FUZZ_SECONDS) --build $(BUILD)-fuzz --jobs $(JOBS)

bench: build
	@echo "see bench/README.md"

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(BUILD)-speechless
