#!/bin/sh
# A Flutter application's build with this project's runner and plugin, as
# the Flutter tool does it: its linux/ folder (app/linux), the tool's
# generated files, a Flutter SDK whose engine is the stand-in, and each mode
# configured with CMake (Ninja, clang) and built by `ninja install` alone.
# The bundle's runner then runs its Python program under Xvfb, which
# answers a message of the Dart side and starts Python children through
# sys.executable, and the bundle stands on its own: what its extension
# modules need beyond a desktop's baseline comes from its lib/.
# A build for another architecture stops at configuring.
#
#   flutter_app_test.sh SOURCE_DIR ENGINE DART_VM APP_LIBRARY ENGINE_HEADERS WITH_DISPLAY
#                       PYTHON ZSTD_PROBE
set -eu

source_dir=$1 engine=$2 dart_vm=$3 app_library=$4 engine_headers=$5 with_display=$6
python=$7 zstd_probe=$8
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The Flutter SDK, as far as the build reads it: the engine's artifacts,
# the compiled application and the tool's backend.
flutter_root=$work/flutter
artifacts=$flutter_root/bin/cache/artifacts/engine/linux-x64
mkdir -p "$artifacts" "$flutter_root/bin/cache/standin-app" "$flutter_root/packages/flutter_tools/bin"
cp "$engine" "$dart_vm" "$artifacts/"
cp -R "${engine_headers%%;*}/flutter_linux" "$artifacts/"
: >"$artifacts/icudtl.dat"
cp "$app_library" "$flutter_root/bin/cache/standin-app/libapp.so"
cp "$here/tool_backend.sh" "$flutter_root/packages/flutter_tools/bin/"

# The application: its linux/ folder with this project's runner, its Python
# program with two requirements: a local folder, and a local wheel whose
# library links zstd, which nothing else in the bundle links.
app=$work/app
cp -R "$here/app" "$app"
for file in "$source_dir"/runner/*.cc "$source_dir"/runner/*.h; do
  case ${file##*/} in
    generated_plugin_registrant.*) ;;
    *) cp "$file" "$app/linux/runner/" ;;
  esac
done
cp -R "$source_dir/runner/data" "$app/linux/runner/"
packages=$source_dir/tests/package/packages
wheel=$("$python" -I "$packages/make_wheel.py" "$work/wheels" norvale_zstd_probe 1.0 \
          "py3-none-@PLATFORM@" "norvale_zstd_probe/__init__.py=$packages/zstd_probe_init.py" \
          "norvale_zstd_probe/libnorvale_zstd_probe.so=$zstd_probe")
printf -- '--no-index\n%s\n%s\n' "$packages/local_project" "$wheel" >"$app/python/requirements.txt"
# The portable bundle's imports, and the package's library.
{
  echo "import norvale_zstd_probe"
  echo "assert norvale_zstd_probe.zstd_version() > 0"
  cat "$source_dir/tests/package/portable_imports.py"
} >"$work/imports.py"

# What `flutter pub get` and `flutter build linux` write before CMake runs:
# the plugins' links, the plugin registrant and list, the configuration.
ephemeral=$app/linux/flutter/ephemeral
mkdir -p "$ephemeral/.plugin_symlinks"
ln -s "$source_dir" "$ephemeral/.plugin_symlinks/norvale"
for plugin in audioplayers_linux kestrune_linux pasteboard screen_retriever_linux \
              url_launcher_linux window_manager; do
  mkdir -p "$work/plugins/$plugin/linux"
  cat >"$work/plugins/$plugin/linux/CMakeLists.txt" <<PLUGIN
set(PLUGIN_NAME $plugin)
set(STANDIN_PLUGINS_DIR "$source_dir/standins/plugins")
set(STANDIN_TRACE_DIR "$source_dir/standins/flutter_linux/trace")
include("$here/standin_plugin.cmake")
PLUGIN
  ln -s "$work/plugins/$plugin" "$ephemeral/.plugin_symlinks/$plugin"
done
cp "$source_dir/runner/generated_plugin_registrant.cc" "$source_dir/runner/generated_plugin_registrant.h" \
  "$app/linux/flutter/"
cp "$here/generated_plugins.cmake" "$app/linux/flutter/"
cat >"$ephemeral/generated_config.cmake" <<CONFIG
# Generated code do not commit.
file(TO_CMAKE_PATH "$flutter_root" FLUTTER_ROOT)
file(TO_CMAKE_PATH "$app" PROJECT_DIR)

set(FLUTTER_VERSION "1.0.0+1")
set(FLUTTER_VERSION_MAJOR 1)
set(FLUTTER_VERSION_MINOR 0)
set(FLUTTER_VERSION_PATCH 0)
set(FLUTTER_VERSION_BUILD 1)

# Environment variables to pass to tool_backend.sh
list(APPEND FLUTTER_TOOL_ENVIRONMENT
  "FLUTTER_ROOT=$flutter_root"
  "PROJECT_DIR=$app"
  "DART_OBFUSCATION=false"
  "TRACK_WIDGET_CREATION=true"
  "TREE_SHAKE_ICONS=false"
  "PACKAGE_CONFIG=$app/.dart_tool/package_config.json"
  "FLUTTER_TARGET=$app/lib/main.dart"
)
CONFIG

# A build for another architecture stops at configuring, in the plugin: the
# bundle's CPython and libnorvale would be this machine's.
case $(uname -m) in
  aarch64 | arm64) other=linux-x64 ;;
  *) other=linux-arm64 ;;
esac
mkdir -p "$work/other"
if (cd "$work/other" && env CC=clang CXX=clang++ cmake -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DFLUTTER_TARGET_PLATFORM="$other" "$app/linux") >"$work/other.log" 2>&1; then
  fail "$other: configuring succeeded"
elif ! grep -q "norvale builds for this machine" "$work/other.log" ||
     ! grep -q "FLUTTER_TARGET_PLATFORM=$other" "$work/other.log"; then
  cat "$work/other.log"
  fail "$other: configuring failed for another reason"
fi

# Fields of a message are separated by TAB.
tab=$(printf '\t')
for mode in Release Debug; do
  failures_before=$failures
  build=$app/build/linux/x64/$(echo "$mode" | tr 'A-Z' 'a-z')
  mkdir -p "$build"
  log=$work/$mode.log
  if ! (cd "$build" && env CC=clang CXX=clang++ cmake -G Ninja -DCMAKE_BUILD_TYPE="$mode" \
          -DFLUTTER_TARGET_PLATFORM=linux-x64 "$app/linux") >"$log" 2>&1; then
    cat "$log"
    fail "$mode: configuring failed"
    continue
  fi
  if grep -q "CMake Warning" "$log"; then
    cat "$log"
    fail "$mode: configuring warned"
  fi
  if ! ninja -C "$build" install >>"$log" 2>&1; then
    tail -n 60 "$log"
    fail "$mode: ninja install failed"
    continue
  fi

  transcript=$work/$mode-transcript.txt
  status=0
  env NORVALE_APP_TRANSCRIPT="$transcript" \
      NORVALE_APP_SCRIPT="await ready; send echo${tab}from the Dart side; await echoed" \
      timeout 120 "$with_display" --xdg-tree -- "$build/bundle/norvale_flutter_app" \
      >"$work/$mode-run.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$work/$mode-run.log" "$transcript" 2>/dev/null || true
    fail "$mode: the application ended with status $status"
    continue
  fi
  # Python children started through sys.executable, the bundle's interpreter
  # entry python3: pools under spawn and forkserver, and `python3 -c`, a
  # plain interpreter with the bundle's standard library and packages.
  for line in "python -> dart  children${tab}spawn [1, 4, 9]; forkserver [1, 4, 9]; python3 -c: the bundle's" \
              "python -> dart  ready${tab}hello from a local folder" \
              "dart -> python  echo${tab}from the Dart side" \
              "python -> dart  echoed${tab}from the Dart side" "the program ended with result 0"; do
    grep -qF "$line" "$transcript" || fail "$mode: no '$line' in the transcript: $(cat "$transcript")"
  done

  # The bundle stands on its own: its program imports the extension
  # modules, and every library mapped then is the bundle's or the
  # system's, never the build's CPython's.
  status=0
  env NORVALE_APP_PROGRAM="$work/imports.py" \
      timeout 120 "$with_display" --xdg-tree -- "$build/bundle/norvale_flutter_app" \
      >"$work/$mode-imports.log" 2>&1 || status=$?
  imports=$(cat "$work/$mode-imports.log")
  if [ "$status" -ne 0 ] || ! echo "$imports" | grep -q "^imports ok "; then
    echo "$imports"
    fail "$mode: the portable imports ended with status $status"
    continue
  fi
  if echo "$imports" | grep "^mapped " | grep -v -e "^mapped $build/bundle/" \
       -e "^mapped /usr/lib/x86_64-linux-gnu/" -e "^mapped /lib/x86_64-linux-gnu/" \
       -e "^mapped /usr/lib64/" -e "^mapped /lib64/"; then
    fail "$mode: libraries mapped from elsewhere (above)"
  fi

  # What the plugin installs searches libraries only inside the bundle.
  for file in $(find "$build/bundle/lib" -name "libnorvale.so" -o -name "libpython3*" -o \
                  -path "*/python3.*/*.so*"); do
    entries=$(readelf -d -W "$file" | sed -n "s/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p" | tr ':' '\n')
    if [ -n "$entries" ] && echo "$entries" | grep -v "^\\\$ORIGIN"; then
      fail "$mode: ${file#"$build/bundle/"} searches outside the bundle (above)"
    fi
  done

  # The libraries that the extension modules need beyond the baseline
  # resolve to the bundle's copies. (In the running application, GTK's
  # stack has loaded some of them from the system first: libffi, liblzma
  # and libzstd, which any machine with GTK has.)
  resolved=$(find "$build/bundle/lib" -name "*.so" \
               \( -path "*/lib-dynload/*" -o -path "*/site-packages/*" \) \
               -exec env -u LD_LIBRARY_PATH ldd {} + 2>&1)
  bundle_lib=$(readlink -f "$build/bundle/lib")
  for lib in libsqlite3 libssl libcrypto liblzma libbz2 libreadline libncursesw libuuid libffi \
             libzstd; do
    paths=$(echo "$resolved" | sed -n "s/^[[:space:]]*$lib\.so[^ ]* => \([^ ]*\) .*/\1/p")
    outside=$(for path in $paths; do
                [ "$(dirname "$(readlink -f "$path")")" = "$bundle_lib" ] || echo "$path"
              done)
    if [ -z "$paths" ] || [ -n "$outside" ]; then
      fail "$mode: $lib does not resolve to the bundle's copy: ${outside:-not needed}"
    fi
  done
  [ "$failures" -ne "$failures_before" ] ||
    echo "$mode: built by ninja install alone, ran, a message each way, stands on its own"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
