#!/bin/sh
# SPDX-License-Identifier: ISC
# Holds brivet-hunt to what it finds in nanosleep_remainder: the sleep
# restarted with its remainder hangs under signals closer than its timer
# slack, in clock_nanosleep (glibc's nanosleep calls it), and passes under
# signals further apart; the sleep to an absolute deadline passes at every
# interval. The remainder loop sleeps 400 ms with 50 ms of slack
# (with_slack, which it inherits and keeps). It then ends only where its
# signals come more than 50 ms apart on average, or where none comes for
# 400 ms, which a busy machine does not do at 1000 us (17 ms apart was
# seen under load), and seldom at 10 us; at 200000 us it passes, about
# 0.5 s in.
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

"$with_slack" 50000 "$hunt" -i 10,1000,200000 -r 3 -t 1 URG "$program" 400 >"$out" 2>&1
check "remainder, status" "$?" 1
# At 10 us the loop does little but take signals, so the scheduler treats
# it as busy, and a machine loaded far past its CPUs may keep it, or its
# signalling child, waiting longer than its slack (two runs of two have
# passed so): one hang of the three is the fault there.
hangs=$(count 10 6)
check "remainder, hangs at 10 us" "$([ "${hangs:-0}" -ge 1 ] && echo "at least 1")" "at least 1"
check "remainder, hangs at 1000 us" "$(count 1000 6)" 3
check "remainder, passes at 200000 us" "$(count 200000 3)" 3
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
	"$(grep -c '^brivet-hunt: hang at 1000 us, run [0-9]*, after ' "$out")" 3
[ "$failed" -eq 0 ] || cat "$out"

: >"$out"
# 200 ms, not the default 20: on a busy machine a 20 ms sleep could end
# before its first signal at 10000 us, or before its handler was seen.
"$hunt" -r 2 -t 1 URG "$program" -a 200 >"$out" 2>&1
check "absolute deadline, status" "$?" 0
for usecs in 10 20 50 100 200 500 1000 10000; do
	check "absolute deadline, passes at $usecs us" "$(count "$usecs" 3)" 2
done
[ "$failed" -eq 0 ] || cat "$out"
exit "$failed"
