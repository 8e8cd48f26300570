#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs the shell sessions shown under EXAMPLES in the manual page and checks
# that they print what the page shows. In a session, "$ " starts a command,
# "> " continues it, and other lines are its output. Process ids differ from
# run to run, and so do durations and the numbers of repeated lines, so ids
# and durations (N.NNN s), and brivet-hunt's spacing, are masked and
# runs of equal lines count once.
# Each session runs under session (session.cpp), a subreaper that fails it
# when anything it started outlives it.
# A display anywhere in the page, after a line '.\" example: tests
# something', is a command whose output the page does not show: it is run
# too, in a directory holding tree/ (a few files, for the examples that
# copy one), and fails where brivet-hunt tested nothing ("nothing tested:")
# or did not reach its summary, so that an example that claims to find
# faults cannot silently test nothing; one whose tool is not installed
# (exit 127) is skipped.
# Usage: run_examples.sh brivet.1 directory-holding-brivet session
set -u
page=$1
bindir=$2
session=$3
work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT

# One pair of files per literal display with a command in it: N.sh, N.want.
awk -v dir="$work" '
function unescape(s,    out, i, c) {
	out = ""
	while ((i = index(s, "\\")) > 0) {
		out = out substr(s, 1, i - 1)
		c = substr(s, i + 1, 1)
		if (c == "e")
			out = out "\\"
		else if (c == "-")
			out = out "-"
		else if (c != "&")
			out = out "\\" c
		s = substr(s, i + 2)
	}
	return out s
}
/^\.\\" example: tests something/ { claim = 1; next }
claim && /^\.Bd -literal/ { claim = 0; in_claim = 1; n++; next }
in_claim && /^\.Ed/ { in_claim = 0; next }
in_claim { print unescape($0) > (dir "/" n ".claim"); next }
/^\.Sh / { in_section = ($2 == "EXAMPLES"); next }
in_section && /^\.Bd -literal/ { in_display = 1; n++; next }
in_section && /^\.Ed/ { in_display = 0; next }
in_display {
	line = unescape($0)
	if (line ~ /^\$ / || line ~ /^> /)
		print substr(line, 3) > (dir "/" n ".sh")
	else
		print line > (dir "/" n ".want")
}
' "$page" || exit 2

failed=0
ran=0
for script in "$work"/*.sh; do
	[ -e "$script" ] || continue
	n=${script##*/}
	n=${n%.sh}
	want=$work/$n.want
	[ -e "$want" ] || : >"$want"
	mkdir "$work/run$n"
	(cd "$work/run$n" && PATH=$bindir:$PATH "$session" sh "$script" >"$work/$n.got" 2>&1)
	# brivet-hunt's table ends each row with the spacing the runs got,
	# which is the machine's, and the calls cut short.
	mask='s/kill([0-9][0-9]*,/kill(PID,/; s/[0-9][0-9]*\.[0-9][0-9][0-9] s/N.NNN s/g'
	mask="$mask; /^ *[0-9][0-9]*\( *[0-9][0-9]*\)\{6\} /s/ *\([0-9][0-9]*us\|-\) *\([0-9][0-9]*\|-\)\$/ SPACING CUT/"
	sed "$mask" "$want" | uniq >"$work/$n.want.masked"
	sed "$mask" "$work/$n.got" | uniq >"$work/$n.got.masked"
	ran=$((ran + 1))
	if cmp -s "$work/$n.want.masked" "$work/$n.got.masked"; then
		echo "example $n: as shown"
	else
		failed=$((failed + 1))
		echo "example $n: differs from the page"
		sed 's/^/  command: /' "$script"
		diff "$work/$n.want.masked" "$work/$n.got.masked" | sed 's/^/  /'
	fi
done
for script in "$work"/*.claim; do
	[ -e "$script" ] || continue
	n=${script##*/}
	n=${n%.claim}
	dir=$work/run$n
	mkdir -p "$dir/tree/a" "$dir/tree/b"
	printf 'one\n' >"$dir/tree/a/one"
	printf 'two\n' >"$dir/tree/b/two"
	head -c 100000 /dev/zero >"$dir/tree/a/zeros"
	(cd "$dir" && PATH=$bindir:$PATH "$session" sh "$script" >"$work/$n.got" 2>&1)
	# A tool the example uses (rsync) that is not installed: CI has it.
	if grep -q '^brivet-hunt: baseline failed: exit 127\(;\|$\)' "$work/$n.got"; then
		echo "example $n: skipped, a command it runs is not installed"
		continue
	fi
	# A build without the preload library (the sanitizers' build) refuses -c.
	if grep -q '^brivet-hunt: -c: the preload library is not installed' "$work/$n.got"; then
		echo "example $n: skipped, this build leaves the preload library out"
		continue
	fi
	ran=$((ran + 1))
	if grep -q '^nothing tested: ' "$work/$n.got"; then
		why="tests nothing"
	elif ! grep -q '^\(no faults\|faults \)' "$work/$n.got"; then
		why="did not reach brivet-hunt's summary"
	else
		echo "example $n: tests something"
		continue
	fi
	failed=$((failed + 1))
	echo "example $n: $why"
	sed 's/^/  command: /' "$script"
	tail -n 5 "$work/$n.got" | sed 's/^/  /'
done
if [ "$ran" -eq 0 ]; then
	echo "no examples found in $page"
	exit 1
fi
echo "$ran examples run, $failed differ"
[ "$failed" -eq 0 ]
