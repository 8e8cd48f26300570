#!/bin/sh
# SPDX-License-Identifier: ISC
# Holds brivet-hunt to what it finds in nanosleep_remainder: the sleep
# restarted with its remainder hangs under signals closer than its timer
# slack, in clock_nanosleep (glibc's nanosleep calls it), and passes under
# signals further apart; the sleep to an absolute deadline passes at every
# interval. The remainder loop sleeps 200 ms with 20 ms of slack
# (with_slack, which it inherits and keeps). It then ends only where it
# waits longer than its slack for a CPU each time it is signalled, or
# where no signal comes within its sleep, which a busy machine does not do
# at 1000 us, and seldom at 10 us; at 100000 us it passes.
# Usage: nanosleep_hunt.sh brivet-hunt nanosleep_remainder with_slack
set -u
hunt=$1
program=$2
with_slack=$3
out=$(mktemp) || exit 2
trap 'rm -f "$out" "$out.where"' EXIT
failed=0

# The count in column $2 of the table's row for interval $1.
count()
{
	awk -v usecs="$1" -v column="$2" '$1 == usecs && NF == 12 { print $column }' "$out"
}

check()
{
	if [ "$2" = "$3" ]; then
		echo "nanosleep_hunt: $1: $2, as expected"
	else
		echo "nanosleep_hunt: $1: $2, expected $3"
		failed=1
	fi
}

"$with_slack" 20000 "$hunt" -i 10,1000,100000 -r 2 -t 0.5 URG "$program" 200 >"$out" 2>&1
check "remainder, status" "$?" 1
# At 10 us the loop does little but take signals, so the scheduler treats
# it as busy, and a machine loaded far past its CPUs may keep it waiting
# longer than its slack: one hang of the two is the fault there.
hangs=$(count 10 6)
check "remainder, hangs at 10 us" "$([ "${hangs:-0}" -ge 1 ] && echo "at least 1")" "at least 1"
check "remainder, hangs at 1000 us" "$(count 1000 6)" 2
check "remainder, passes at 100000 us" "$(count 100000 3)" 2
# Located where the loop sleeps between signals, at 1000 us: at 10 us a
# busy machine may find it runnable at every look.
sed -n 's/^brivet-hunt: hang at 1000 us, run [0-9]*, after .*: \([a-z_]*\)$/\1/p' "$out" >"$out.where"
while read -r where; do
	case $where in
	clock_nanosleep | nanosleep) check "remainder, hang at 1000 us located" "$where" "$where" ;;
	*) check "remainder, hang at 1000 us located" "'$where'" "clock_nanosleep" ;;
	esac
done <"$out.where"
check "remainder, hangs at 1000 us located" \
	"$(grep -c '^brivet-hunt: hang at 1000 us, run [0-9]*, after ' "$out")" 2
[ "$failed" -eq 0 ] || cat "$out"

: >"$out"
"$hunt" -r 2 -t 1 URG "$program" -a >"$out" 2>&1
check "absolute deadline, status" "$?" 0
for usecs in 10 20 50 100 200 500 1000 10000; do
	check "absolute deadline, passes at $usecs us" "$(count "$usecs" 3)" 2
done
[ "$failed" -eq 0 ] || cat "$out"
exit "$failed"
