#!/bin/sh
# The Flutter tool's backend as flutter_assemble runs it, for the stand-in
# engine: it puts the engine, its headers and icudtl.dat into the
# application's flutter/ephemeral, and the compiled application (libapp.so)
# and its assets into the project's build folder.
#
#   tool_backend.sh TARGET_PLATFORM BUILD_MODE   (FLUTTER_ROOT, PROJECT_DIR set)
set -eu
platform=$1 mode=$2
case $platform in
  linux-x64) ;;
  *) echo "tool_backend.sh: no engine for $platform" >&2; exit 1 ;;
esac
case $mode in
  Debug | Profile | Release) ;;
  *) echo "tool_backend.sh: unknown build mode $mode" >&2; exit 1 ;;
esac
engine=$FLUTTER_ROOT/bin/cache/artifacts/engine/$platform
ephemeral=$PROJECT_DIR/linux/flutter/ephemeral
mkdir -p "$ephemeral" "$PROJECT_DIR/build/lib" "$PROJECT_DIR/build/flutter_assets"
cp -R "$engine/flutter_linux" "$ephemeral/"
cp "$engine/libflutter_linux_gtk.so" "$engine/libdart_vm_standin.so" "$engine/icudtl.dat" \
  "$ephemeral/"
cp "$FLUTTER_ROOT/bin/cache/standin-app/libapp.so" "$PROJECT_DIR/build/lib/libapp.so"
echo '{}' >"$PROJECT_DIR/build/flutter_assets/AssetManifest.json"
