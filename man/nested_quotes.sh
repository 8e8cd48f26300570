#!/bin/sh
# SPDX-License-Identifier: ISC
# Fails when the manual page, as mandoc renders it for a UTF-8 terminal,
# has a quotation opened inside another: 'a, 'b'' where 'a', 'b' was
# meant. mdoc's Ql, Dq and Sq take in the macros after them on the line,
# so ".It Ql a , Ql b" nests the second in the first.
# Usage: nested_quotes.sh page.1
set -u
page=$1
out=$(mandoc -Tutf8 "$page") || { echo "mandoc failed on $page"; exit 2; }
nested=$(printf '%s\n' "$out" | grep -n -e '‘[^’]*‘' -e '“[^”]*“')
if [ -n "$nested" ]; then
	echo "$page: a quotation inside another, as rendered:"
	printf '%s\n' "$nested"
	exit 1
fi
