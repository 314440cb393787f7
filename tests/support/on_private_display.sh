#!/bin/sh
# on_private_display.sh XVFB COMMAND...: runs COMMAND on an X server of its own. Xvfb picks a free
# display and names it on a pipe once it takes connections, so parallel runs never race for one.
set -eu
xvfb=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/display"
"$xvfb" -displayfd 3 -nolisten tcp -screen 0 1600x1000x24 3>"$dir/display" 2>"$dir/server.log" &
server=$!
read -r display <"$dir/display" || { cat "$dir/server.log" >&2; exit 1; }
status=0
DISPLAY=:$display "$@" || status=$?
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
exit $status
