#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Completes command lines with the fish completion from the build tree's
# fish/ directory, which fish loads as it would on first use of each name,
# through fish's own complete -C; each fish is bounded to 10 s.
# Usage: fish_test.sh build/completion/fish dir-of-brivet-run [program]
# With a program, only the command lines that start with it are completed.
set -u
dir=$(cd "$1" && pwd) || exit 1
PATH=$(cd "$2" && pwd):$PATH
only=${3:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
# A file for --json to complete.
cd "$work" && : >results.json || exit 1
ran=0
failed=0

# check LINE exact|has WANT...: the candidates for LINE, the cursor at its
# end, without their descriptions, are exactly WANT, or include each of
# WANT; none at all when WANT is empty.
check()
{
	local line=$1 how=$2 got want word status=0
	shift 2
	[ -z "$only" ] || [ "${line%% *}" = "$only" ] || return 0
	ran=$((ran + 1))
	# shellcheck disable=SC2016 # expanded by fish
	got=$(timeout 10 fish --no-config -c 'set fish_complete_path $argv[1] $fish_complete_path
		complete -C $argv[2]' "$dir" "$line" 2>&1) || status=$?
	got=$(cut -f 1 <<<"$got" | sort | sed '/^$/d')
	want=$(printf '%s\n' "$@" | sort | sed '/^$/d')
	if [ "$status" -ne 0 ]; then
		got="$got (fish: status $status)"
	elif [ "$how" = exact ]; then
		[ "$got" = "$want" ] && return 0
	else
		for word in "$@"; do
			grep -qx -- "$word" <<<"$got" || { got="$got (lacks $word)"; break; }
		done
		[[ $got != *"(lacks "* ]] && return 0
	fi
	failed=$((failed + 1))
	echo "'$line': got [$(tr '\n' ' ' <<<"$got")], wanted $how [$*]"
}

check 'brivet-run 100 USR' exact USR1 USR2
check 'brivet-run -n 100 sigusr' exact sigusr1 sigusr2
check 'brivet-run -cv 100 SIGWIN' exact SIGWINCH
# -a takes no value: the next word is still usecs, then the signal.
check 'brivet-run -a 100 USR' exact USR1 USR2
check 'brivet-hunt -ac USR' exact USR1 USR2
check 'brivet-hunt -c -r 5 -i100,200 --json=out.json USR' exact USR1 USR2
check 'brivet-hunt -cr5 -j 2 --json out.json ' has HUP USR1 RTMIN RTMAX
# The command, and then its own completion: here brivet-run's again.
check 'brivet-run 100 URG ca' has cat
check 'brivet-hunt -t 10 URG ca' has cat
check 'brivet-run 100 URG brivet-run 100 USR' exact USR1 USR2
check 'brivet-hunt --json=out.json URG brivet-run -' has -c -n -l --help
check 'brivet-run -' has -a -c -n -s -v -l --json --help --version
check 'brivet-run --json res' exact results.json
check 'brivet-hunt -' has -a -c -r -t -i -j --json --help --version
check 'brivet-hunt --json res' exact results.json
check 'brivet-hunt --json=res' exact --json=results.json
# Every option that PROGRAM --help lists is offered after a -; a FILE
# value completes as a file, any other value not at all, and after an
# option without one comes the operand still.
check_help_options()
{
	local program=$1 listed option value before=USR
	[ -z "$only" ] || [ "$program" = "$only" ] || return 0
	ran=$((ran + 1))
	listed=$(bash "$here/help_options.sh" "$program") || {
		failed=$((failed + 1))
		echo "$program --help lists no options"
		return 0
	}
	# shellcheck disable=SC2046 # one option a word
	check "$program -" has $(cut -d ' ' -f 1 <<<"$listed")
	[ "$program" = brivet-run ] && before="100 USR"
	while read -r option value; do
		# --merge's operands are the shards' JSON files, not a signal.
		if [ "$option" = --merge ]; then
			check "$program $option res" exact results.json
			continue
		fi
		case $value in
		FILE) check "$program $option res" exact results.json ;;
		?*) check "$program $option " exact ;;
		*) [ "$option" = -l ] || [ "$option" = --list ] || check "$program $option $before" exact USR1 USR2 ;;
		esac
	done <<<"$listed"
}
check_help_options brivet-run
check_help_options brivet-hunt
check 'brivet-hunt -n --no-compare --stdout-file --time-is-fault USR' exact USR1 USR2
check 'brivet-hunt --prepare=' exact
check 'brivet-hunt --stdin=res' exact --stdin=results.json
check "brivet-hunt --prepare 'make clean' --check 'cmp a b' --odd-slower 3 USR" exact USR1 USR2
# KILL is never offered; STOP is.
check 'brivet-run -n 100 KI' exact
check 'brivet-hunt -c sigki' exact
check 'brivet-run 100 ST' exact STKFLT STOP
check 'brivet-hunt sigst' exact sigstkflt sigstop
# Where a number or nothing goes, nothing is offered: not even files.
check 'brivet-run ' exact
check 'brivet-run -n 1' exact
check 'brivet-hunt -r ' exact
check 'brivet-hunt -ci ' exact
check 'brivet-run --help ' exact
check 'brivet-hunt --version ' exact
# brivet takes two numbers.
check 'brivet ' exact
check 'brivet 100 ' exact
check 'brivet 100 1' exact

echo "$ran cases run, $failed failed"
[ "$failed" -eq 0 ] && [ "$ran" -gt 0 ]
