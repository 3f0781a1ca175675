# One command each, on a fresh Debian machine: what is missing is installed.
#   make demo   build the bundle and start the demo application; without a
#               display it runs under Xvfb, drives the program through the
#               steps of its demo-script.txt (docs/headless-driver.md) and
#               leaves build/default/demo/demo-transcript.txt and the
#               screenshots the steps take (the demo's own: demo.png there)
#   make test   build everything, run the test suite, then run it again with
#               AddressSanitizer and UndefinedBehaviorSanitizer, then run the
#               fuzz targets for a bounded time
#   make bench  build and run the benchmarks, then print the comparison table
#   make package  build the Debian package build/default/package/norvale_*.deb
#               (named after the program's application.cmake where it has
#               one: docs/application-identity.md)
#   make install-clang  build everything with clang and Ninja, warnings as
#               errors, as the Flutter tool builds (Release), and install
#               the bundle into build/clang/install by `ninja install` alone
#   make develop  build the bundle, then run the program's own folder in
#               place (not the bundle's copy), for debugging: breakpoints on
#               its files hit, an edit needs no rebuild (docs/debugging.md)
#   make test-cpython  run CPython's whole multiprocessing and process-pool
#               suites inside the application (make test runs a subset)
#   make test-in-debian SUITE=testing  run `make test` in a fresh Debian root
#               of that suite (trixie, testing), from a clone of this
#               checkout's committed HEAD; STEPS=test-default runs only that
#               target there (scripts/in-debian.sh)
# CPython 3.12+ comes from the distribution, or pyenv; to build with another
# one, name its prefix: make test NORVALE_PYTHON_PREFIX=/opt/python3.13
# To try a program of your own in the demo (a folder with main.py and,
# optionally, requirements.txt and application.cmake, its identity):
# make demo NORVALE_DEMO_PROGRAM_DIR=~/my-program
# Every command bundles the program it is given, the demo's own without one:
# `export NORVALE_DEMO_PROGRAM_DIR=~/my-program` keeps yours for the next
# commands (make package, make bench) too.
.PHONY: deps demo develop test test-default test-asan test-fuzz test-cpython test-in-debian bench package install-clang clean

NORVALE_PYTHON_PREFIX ?=
NORVALE_DEMO_PROGRAM_DIR ?=
python_prefix = $(if $(NORVALE_PYTHON_PREFIX),-DNORVALE_PYTHON_PREFIX=$(NORVALE_PYTHON_PREFIX))
# Every command names the demo's program: without it, the stand-in's own.
demo_program = -DNORVALE_DEMO_PROGRAM_DIR=$(if $(NORVALE_DEMO_PROGRAM_DIR),$(abspath $(NORVALE_DEMO_PROGRAM_DIR)))
say_program = @echo "make $@: the bundle's Python program is $(if $(NORVALE_DEMO_PROGRAM_DIR),$(abspath $(NORVALE_DEMO_PROGRAM_DIR)),standins/app/program (the demo's own; NORVALE_DEMO_PROGRAM_DIR names another))"

deps:
	NORVALE_PYTHON_PREFIX='$(NORVALE_PYTHON_PREFIX)' ./scripts/install-deps.sh

demo: deps
	$(say_program)
	cmake --preset default $(python_prefix) $(demo_program)
	cmake --build --preset default --target bundle norvale_with_display
	./standins/app/demo.sh build/default/bundle build/default/tests/with_display build/default/demo

# The program's main.py in its own folder, run by the build tree's runner
# (NORVALE_APP_PROGRAM); ARGS are its command-line arguments. Without a
# display, under the display harness, until the program ends or Ctrl-C.
develop_program = $(abspath $(or $(NORVALE_DEMO_PROGRAM_DIR),standins/app/program))/main.py
develop_display = $(if $(DISPLAY)$(WAYLAND_DISPLAY),,build/default/tests/with_display --xdg-tree --)
develop: deps
	$(say_program)
	cmake --preset default $(python_prefix) $(demo_program)
	cmake --build --preset default --target bundle norvale_with_display
	@echo "make develop: running $(develop_program) in place"
	NORVALE_APP_PROGRAM='$(develop_program)' $(develop_display) build/default/bundle/bin/runner $(ARGS)

test: test-default test-asan test-fuzz

test-default test-asan test-fuzz: test-%: deps
	cmake --preset $* $(python_prefix) $(demo_program)
	cmake --build --preset $*
	ctest --preset $*

install-clang: deps
	cmake --preset clang $(python_prefix) $(demo_program)
	cmake --build --preset clang --target install

test-cpython: deps
	cmake --preset default $(python_prefix) $(demo_program)
	cmake --build --preset default --target cpython_suites_full

SUITE ?= testing
STEPS ?= test
test-in-debian:
	./scripts/in-debian.sh '$(SUITE)' $(STEPS)

bench: deps
	cmake --preset default $(python_prefix) $(demo_program)
	cmake --build --preset default --target bench

package: deps
	$(say_program)
	cmake --preset default $(python_prefix) $(demo_program)
	cmake --build --preset default --target norvale_package

clean:
	rm -rf build
