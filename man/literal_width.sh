#!/bin/sh
# SPDX-License-Identifier: ISC
# Fails when a line of a literal display (.Bd -literal ... .Ed) of the
# manual page, as mandoc renders it for a terminal, indentation included,
# is wider than 80 columns: such a line runs past the edge of the
# terminal, where man neither wraps nor cuts it well. Each text line of a
# display is marked before rendering, and the mark removed before
# measuring; it is 8 columns wide, so that tab stops stay where they were.
# Macro lines inside a display are left unmarked and unmeasured.
# Usage: literal_width.sh page.1
set -u
page=$1
limit=80
mark='@@LIT@@|'
out=$(awk -v mark="$mark" -v q="'" '
	/^\.Bd[ \t]/ && / -literal/ { display = 1; print; next }
	/^\.Ed/ { display = 0 }
	display && substr($0, 1, 1) != "." && substr($0, 1, 1) != q { print mark $0; next }
	{ print }
' "$page" | mandoc -Tascii) || { echo "mandoc failed on $page"; exit 2; }
# Bold and underlined characters come as overstrikes: x, backspace, x.
wide=$(printf '%s\n' "$out" | sed 's/.\x08//g' | awk -v mark="$mark" -v limit="$limit" '
	(i = index($0, mark)) > 0 {
		line = substr($0, 1, i - 1) substr($0, i + length(mark))
		n++
		if (length(line) > limit)
			printf "%d columns: %s\n", length(line), line
	}
	END { if (n == 0) print "no literal display found" > "/dev/stderr" }')
if [ -n "$wide" ]; then
	printf '%s\n' "$wide"
	echo "$page: literal lines wider than $limit columns"
	exit 1
fi
echo "$page: every literal line fits $limit columns"
