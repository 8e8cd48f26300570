#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Prints the options that PROGRAM --help lists, one a line, each followed
# by the name of its value when it takes one: "-a", "-r runs",
# "--json FILE". A help line names its options before " -- ", apart by
# ", "; a letter's value is named in the usage lines, as "[-r runs]".
# Fails when --help fails or lists none.
# Usage: help_options.sh PROGRAM
set -o pipefail
"$1" --help | awk -F ' -- ' '
	/^usage:|^  / {
		line = $0
		while (match(line, /\[-[a-zA-Z] [^]]+\]/)) {
			split(substr(line, RSTART + 1, RLENGTH - 2), part, " ")
			value[part[1]] = part[2]
			line = substr(line, RSTART + RLENGTH)
		}
	}
	/^-/ {
		n = split($1, names, ", ")
		for (i = 1; i <= n; i++) {
			split(names[i], part, " ")
			listed[++count] = part[1]
			if (part[2] != "")
				value[part[1]] = part[2]
		}
	}
	END {
		for (i = 1; i <= count; i++) {
			o = listed[i]
			print (o in value) ? o " " value[o] : o
		}
		exit count == 0
	}'
