#!/bin/sh
# SPDX-License-Identifier: ISC
# Holds brivet-hunt to what it finds in nanosleep_remainder: the sleep
# restarted with its remainder hangs at 10 us, in clock_nanosleep (glibc's
# nanosleep calls it), and passes from 1000 us; the sleep to an absolute
# deadline passes at every interval. A machine too busy to signal every
# 50 us lets some runs at 10 us end, so one hang of three is the fault.
# Usage: nanosleep_hunt.sh brivet-hunt nanosleep_remainder
set -u
hunt=$1
program=$2
out=$(mktemp) || exit 2
trap 'rm -f "$out"' EXIT
failed=0

# The count in column $2 of the table's row for interval $1.
count()
{
	awk -v usecs="$1" -v column="$2" '$1 == usecs && NF == 7 { print $column }' "$out"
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

"$hunt" -i 10,1000,10000 -r 3 -t 1 URG "$program" >"$out" 2>&1
check "remainder, status" "$?" 1
hangs=$(count 10 6)
check "remainder, hangs at 10 us" "$([ "${hangs:-0}" -ge 1 ] && echo yes)" yes
check "remainder, passes at 1000 us" "$(count 1000 3)" 3
check "remainder, passes at 10000 us" "$(count 10000 3)" 3
where=$(sed -n 's/^first hang: 10 us, run [0-9]*: hang in \([a-z_]*\) .*/\1/p' "$out")
case $where in
clock_nanosleep | nanosleep) check "remainder, hang located" "$where" "$where" ;;
*) check "remainder, hang located" "'$where'" "clock_nanosleep" ;;
esac
[ "$failed" -eq 0 ] || cat "$out"

: >"$out"
"$hunt" -r 2 -t 1 URG "$program" -a >"$out" 2>&1
check "absolute deadline, status" "$?" 0
for usecs in 10 20 50 100 200 500 1000 10000; do
	check "absolute deadline, passes at $usecs us" "$(count "$usecs" 3)" 2
done
[ "$failed" -eq 0 ] || cat "$out"
exit "$failed"
