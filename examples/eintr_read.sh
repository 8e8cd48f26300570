#!/bin/sh
# SPDX-License-Identifier: ISC
# Tests EINTR handling in a shell script with brivet: the read builtin,
# waiting on a FIFO, interrupted by a trapped SIGUSR1.
#
# A shell runs a trap only between commands. When the signal arrives while
# read is waiting for input, what happens depends on the shell: dash and
# "bash --posix" end the read early with a non-zero status, which a plain
# "while read" loop takes for end of input; bash restarts it. Either way the
# trap runs once read is done. This script counts the reads during which the
# trap ran and those it cut short, retries the latter, and checks that every
# line arrived, in order. It ends brivet when done, and exits 0 only if the
# trap ran during some reads and no line was lost.
#
# Run: sh eintr_read.sh     (BRIVET names the program, else brivet is
#                            looked up on PATH)
set -u
brivet=${BRIVET:-brivet}
lines=40

# The signal's number, which brivet takes: kill -l turns numbers into names.
usr1=1
while [ "$(kill -l "$usr1" 2>/dev/null)" != USR1 ]; do
	usr1=$((usr1 + 1))
	[ "$usr1" -lt 65 ] || { echo "eintr_read.sh: no SIGUSR1 here" >&2; exit 2; }
done

dir=$(mktemp -d) || exit 2
pid=
cleanup() {
	[ -z "$pid" ] || kill "$pid" 2>/dev/null
	rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/fifo" || exit 2

handled=0
trap 'handled=$((handled + 1))' USR1
"$brivet" 5000 "$usr1" &
pid=$!

# The writer pauses before each line, so that read waits on an empty FIFO.
# Each line goes out in one write, whole.
(
	trap - USR1
	i=1
	while [ "$i" -le "$lines" ]; do
		sleep 0.02
		echo "line $i"
		i=$((i + 1))
	done
	echo end
) >"$dir/fifo" &
writer=$!

exec 3<"$dir/fifo"
during=0
cut_short=0
expected=1
lost=0
partial=
while :; do
	before=$handled
	line=
	if read -r line <&3; then
		status=0
	else
		status=$?
	fi
	[ "$handled" -eq "$before" ] || during=$((during + 1))
	if [ "$status" -ne 0 ]; then
		if [ "$handled" -eq "$before" ]; then
			echo "eintr_read.sh: end of input before the end line"
			lost=1
			break
		fi
		# Cut short by the trap, not the end: keep what came, read on.
		cut_short=$((cut_short + 1))
		partial=$partial$line
		continue
	fi
	line=$partial$line
	partial=
	[ "$line" = end ] && break
	if [ "$line" != "line $expected" ]; then
		echo "eintr_read.sh: expected \"line $expected\", read \"$line\""
		lost=1
	fi
	expected=$((expected + 1))
done
exec 3<&-

kill "$pid"
# wait, too, ends early for a trapped signal that was still on its way.
while kill -0 "$pid" 2>/dev/null; do
	wait "$pid" 2>/dev/null
done
pid=
wait "$writer"

echo "eintr_read.sh: $((expected - 1)) of $lines lines read; trap ran $handled times," \
	"during $during reads; $cut_short reads cut short and retried"
if [ "$lost" -ne 0 ] || [ "$expected" -ne $((lines + 1)) ]; then
	echo "eintr_read.sh: FAIL: lines were lost or out of order"
	exit 1
fi
if [ "$during" -eq 0 ]; then
	echo "eintr_read.sh: FAIL: the trap never ran during a read, so nothing was tested"
	exit 1
fi
echo "eintr_read.sh: PASS: the trap ran during $during reads, every line intact"
