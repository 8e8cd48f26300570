#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Loads the completion as bash-completion does on first use of each name,
# from the build tree's completions/, and completes command lines with it.
# The signal names come from brivet-run -l; where that brivet-run has no
# -l, the cases that need it are skipped (status 77) once the others pass.
# Usage: completion_test.sh bash_completion build/completion dir-of-brivet-run [program]
# With a program, only the command lines that start with it are completed.
set -u
bash_completion=$1
BASH_COMPLETION_USER_DIR=$(cd "$2" && pwd) || exit 1
export BASH_COMPLETION_USER_DIR
PATH=$(cd "$3" && pwd):$PATH
only=${4:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck disable=SC1090
source "$bash_completion"
# Outside readline, compopt refuses to run; what it would set (such as
# filenames for the command's own completion) is not what is checked here.
compopt() { :; }

failed=0
ran=0
skipped=0
has_list=false
# A brivet-run that knows -l lists USR1 among the names.
brivet-run -l 2>/dev/null | grep -qx USR1 && has_list=true

# Completes LINE, the cursor at its end, as readline would, through the
# function that complete -p names for its first word: COMPREPLY, sorted,
# one a line, in $got. As readline does, an = or a : is a word of its own
# in COMP_WORDS.
complete_line()
{
	local line=$1 compspec function word words
	COMP_LINE=$line
	COMP_POINT=${#line}
	COMP_WORDS=()
	read -r -a words <<<"$line"
	for word in "${words[@]}"; do
		while [[ $word =~ ^([^=:]*)([=:])(.*)$ ]]; do
			[ -n "${BASH_REMATCH[1]}" ] && COMP_WORDS+=("${BASH_REMATCH[1]}")
			COMP_WORDS+=("${BASH_REMATCH[2]}")
			word=${BASH_REMATCH[3]}
		done
		[ -n "$word" ] && COMP_WORDS+=("$word")
	done
	[[ $line == *' ' ]] && COMP_WORDS+=("")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMPREPLY=()
	compspec=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null) || {
		got="(no completion for ${COMP_WORDS[0]})"
		return
	}
	function=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$compspec")
	"$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
	got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | sed '/^$/d')
}

# check NEEDS_LIST LINE exact|has WANT...: the completions of LINE are
# exactly WANT, or include each of WANT; none at all when WANT is empty.
check()
{
	local needs_list=$1 line=$2 how=$3 word
	shift 3
	[ -z "$only" ] || [ "${line%% *}" = "$only" ] || return
	if [ "$needs_list" = list ] && ! $has_list; then
		skipped=$((skipped + 1))
		return
	fi
	ran=$((ran + 1))
	complete_line "$line"
	local want
	want=$(printf '%s\n' "$@" | sort | sed '/^$/d')
	if [ "$how" = exact ]; then
		[ "$got" = "$want" ] && return
	else
		for word in "$@"; do
			grep -qx -- "$word" <<<"$got" || { got="$got (lacks $word)"; break; }
		done
		[[ $got != *"(lacks "* ]] && return
	fi
	failed=$((failed + 1))
	echo "'$line': got [$(tr '\n' ' ' <<<"$got")], wanted $how [$*]"
}

# A directory with a file in it, for the options that take a FILE.
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" && : >results.json || exit 1

# Every option that PROGRAM --help lists is offered after a -; a FILE
# value completes as a file, any other value not at all, and after an
# option without one comes the operand still.
check_help_options()
{
	local program=$1 listed option value before
	[ -z "$only" ] || [ "$program" = "$only" ] || return
	ran=$((ran + 1))
	listed=$(bash "$here/help_options.sh" "$program") || {
		failed=$((failed + 1))
		echo "$program --help lists no options"
		return
	}
	# shellcheck disable=SC2046 # one option a word
	check any "$program -" has $(cut -d ' ' -f 1 <<<"$listed")
	before=USR
	[ "$program" = brivet-run ] && before="100 USR"
	while read -r option value; do
		# --merge's operands are the shards' JSON files, not a signal.
		if [ "$option" = --merge ]; then
			check any "$program $option res" exact results.json
			continue
		fi
		case $value in
		FILE) check any "$program $option res" exact results.json ;;
		?*) check any "$program $option " exact ;;
		*) [ "$option" = -l ] || [ "$option" = --list ] || check list "$program $option $before" exact USR1 USR2 ;;
		esac
	done <<<"$listed"
}

# Each name loads the file on its own, as on first use in a new shell;
# with a program, its own name (a build without brivet-hunt has no
# brivet-hunt to load).
for name in brivet brivet-run brivet-hunt; do
	[ -z "$only" ] || [ "$name" = "$only" ] || continue
	complete -r "$name" 2>/dev/null
	__load_completion "$name" || { echo "bash-completion loaded nothing for $name"; exit 1; }
done

check list 'brivet-run 100 USR' exact USR1 USR2
check list 'brivet-run -n 100 sigusr' exact sigusr1 sigusr2
check list 'brivet-run -cv 100 SIGWIN' exact SIGWINCH
# -a takes no value: the next word is still usecs, then the signal.
check list 'brivet-run -a 100 USR' exact USR1 USR2
check list 'brivet-hunt -ac USR' exact USR1 USR2
check list 'brivet-hunt -c -r 5 -i100,200 --json=out.json USR' exact USR1 USR2
check list 'brivet-hunt -j 2 --json out.json ' has HUP USR1 RTMIN RTMAX
# The command, and then its own completion: here brivet-run's again.
check any 'brivet-run 100 URG ca' has cat
check any 'brivet-hunt -t 10 URG ca' has cat
check list 'brivet-run 100 URG brivet-run 100 USR' exact USR1 USR2
check list 'brivet-hunt --json=out.json URG brivet-run 100 USR' exact USR1 USR2
check any 'brivet-run -' has -a -c -n -s -v -l --json --help --version
check any 'brivet-hunt -' has -a -c -r -t -i -j --json --help --version
check_help_options brivet-run
check_help_options brivet-hunt
check list 'brivet-hunt -n --no-compare --stdout-file --time-is-fault USR' exact USR1 USR2
check any 'brivet-hunt --prepare=' exact
check any 'brivet-hunt --stdin=res' exact results.json
check list 'brivet-hunt --prepare true --check true --odd-slower 3 USR' exact USR1 USR2
# KILL is never offered; STOP is.
check list 'brivet-run -n 100 KI' exact
check list 'brivet-hunt -c sigki' exact
check list 'brivet-run 100 ST' exact STKFLT STOP
check list 'brivet-hunt sigst' exact sigstkflt sigstop
# Where a number or nothing goes, nothing is offered: not even files.
check any 'brivet-run ' exact
check any 'brivet-run -n 1' exact
check any 'brivet-hunt -r ' exact
check any 'brivet-hunt -ci ' exact
check any 'brivet-run --help ' exact
check any 'brivet-hunt --version ' exact
# brivet takes two numbers.
check any 'brivet ' exact
check any 'brivet 100 ' exact
check any 'brivet 100 1' exact

echo "$ran cases run, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] || exit 1
[ "$ran" -gt 0 ] || exit 1
if [ "$skipped" -gt 0 ]; then
	echo "skipped: this brivet-run has no -l to list its signal names"
	exit 77
fi
