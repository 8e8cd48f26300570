#!/bin/sh
# SPDX-License-Identifier: ISC
# Holds session to what it must do with a process it adopts that signals
# its parent, as a faulty signaller would once its own parent has ended:
# survive it, kill it, and say so. The stand-in signals only while its
# parent is the session, and gives up after 3 s, so that a session that
# dies of it lets nothing signal another process.
# Usage: session_test.sh session
set -u
session=$1
out=$(mktemp) || exit 2
trap 'rm -f "$out"' EXIT
# shellcheck disable=SC2016 # expanded by the inner shell
"$session" sh -c 'sh -c '\''
	i=0
	while [ $i -lt 300 ]; do
		p=$(cut -d" " -f4 /proc/$$/stat)
		[ "$(cat /proc/$p/comm 2>/dev/null)" = manual_session ] && kill -USR1 "$p"
		sleep 0.01
		i=$((i + 1))
	done'\'' & sleep 0.1' >"$out" 2>&1
status=$?
failed=0
[ "$status" -eq 1 ] || { echo "session_test: status $status, expected 1"; failed=1; }
grep -q '^session: left running: [0-9]* (sh)$' "$out" ||
	{ echo "session_test: the signaller was not named as left running"; failed=1; }
grep -q '^session: signalled: SIGUSR1 from [0-9]*$' "$out" ||
	{ echo "session_test: the signals it took were not named"; failed=1; }
[ "$failed" -eq 0 ] || cat "$out"
exit "$failed"
