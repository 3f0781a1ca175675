#!/bin/sh
# The demo: the bundle's runner with its Python program.
#
#   demo.sh BUNDLE WITH_DISPLAY OUTPUT_DIR
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) it opens the window and
# runs until the window is closed. Without one it runs under Xvfb with
# openbox (the display harness WITH_DISPLAY) and drives the application
# through the steps that the program's own demo-script.txt names, one a
# line (in the folder of NORVALE_APP_PROGRAM, or, for the bundled program,
# beside it in share/norvale: the steps are the driver's, not the
# program's); without that file it awaits the program's ready message and
# closes the window. Screenshots that the steps name by a
# relative path land in OUTPUT_DIR. Either way the messages of both
# directions go to OUTPUT_DIR/demo-transcript.txt, and the exit status is
# the run's.
set -eu
bundle=$1 harness=$2 out=$3
runner="$bundle/bin/runner"
mkdir -p "$out"
export NORVALE_APP_TRANSCRIPT="$out/demo-transcript.txt"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$runner"
fi

# Only the program's own steps drive it.
unset NORVALE_APP_SCRIPT NORVALE_APP_CONTROL_FD
if [ -n "${NORVALE_APP_PROGRAM:-}" ]; then
  steps="$(dirname "$NORVALE_APP_PROGRAM")/demo-script.txt"
else
  steps="$bundle/share/norvale/demo-script.txt"
fi
status=0
if [ -f "$steps" ]; then
  echo "demo: the steps of $steps"
  NORVALE_APP_CONTROL_FD=3 "$harness" --wm=openbox -- "$runner" 3<"$steps" || status=$?
else
  echo "demo: no $steps: awaiting the program's ready message, then closing the window"
  NORVALE_APP_SCRIPT="await ready; close" "$harness" --wm=openbox -- "$runner" || status=$?
fi
# The screenshots that were written, as the transcript records them.
written=$(sed -n 's/^\[step [0-9]*\] screenshot saved to \(.*\)$/screenshot \1, /p' \
  "$NORVALE_APP_TRANSCRIPT" 2>/dev/null | tr -d '\n' || true)
echo "demo: ${written}transcript $NORVALE_APP_TRANSCRIPT, status $status"
exit "$status"
