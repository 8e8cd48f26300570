#!/usr/bin/env zsh
# SPDX-License-Identifier: ISC
# Completes command lines with _brivet in an interactive zsh on a pseudo
# terminal, as a user's Tab would, from the build tree's zsh/ directory.
# compadd is wrapped to write the matches it is given, after they are
# matched against the word typed, to a file, and to add none; a word that
# compset moved aside (a typed SIG) is not part of them.
# Usage: zsh_test.zsh build/completion dir-of-brivet-run [program]
# With a program, only the command lines that start with it are completed.
emulate -L zsh
zmodload zsh/zpty zsh/datetime || exit 1
fdir=${1:A}
PATH=${2:A}:$PATH
only=${3:-}
here=${0:A:h}
work=$(mktemp -d) || exit 1
hits=$work/hits
ran=0
failed=0

quit()
{
	zpty -d z 2>/dev/null
	rm -rf -- $work
	exit $1
}

# Reads the shell's output until it holds PATTERN, for 10 s at most.
await()
{
	local pattern=$1 chunk seen=""
	local deadline=$((EPOCHREALTIME + 10))
	while ((EPOCHREALTIME < deadline)); do
		if zpty -r -t z chunk; then
			seen+=$chunk
			[[ $seen == *${~pattern}* ]] && return 0
		else
			sleep 0.05
		fi
	done
	print -r -- "no '$pattern' from zsh in 10 s; it wrote: $seen"
	return 1
}

# A directory with a file in it, for --json to complete.
cd $work && : >results.json || quit 1
zpty z zsh -f -i || quit 1
# The prompt marks the line editor's start, once the terminal is in its
# raw mode: a line typed before that meets the terminal's own line
# editing, where ^U kills it and Tab completes nothing, as it did on a
# busy machine.
zpty -w z "PS1='zle> '; fpath=(${(q)fdir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'compadd() {
	if [[ " $* " == *" -"[OAD]* ]]; then builtin compadd "$@"; return; fi
	local -a h; builtin compadd -O h "$@"; print -rl -- $h >>'${(q)hits}'; (($#h))
}'
# The quotes keep the typed line from matching what it prints.
zpty -w z 'echo ready""-0'
await 'ready-0'$'\r''*zle> ' || quit 1

# check LINE exact|has WANT...: the matches for LINE, the cursor at its
# end, are exactly WANT, or include each of WANT; none at all when WANT is
# empty.
n=0
check()
{
	local line=$1 how=$2
	shift 2
	[[ -z $only || ${line%% *} == $only ]] || return 0
	((ran++, n++))
	: >$hits
	zpty -w -n z "$line"$'\t'
	# ^U clears the line whatever the Tab left in it.
	zpty -w z $'\x15'"echo done\"\"-$n"
	await "done-$n"$'\r''*zle> ' || quit 1
	local -a got want
	got=(${(ou)${(f)"$(<$hits)"}})
	want=(${(o)@})
	if [[ $how == exact ]]; then
		[[ "$got" == "$want" ]] && return 0
	else
		local missing=(${want:|got})
		(($#missing == 0)) && return 0
	fi
	((failed++))
	print -r -- "'$line': got [$got], wanted $how [$want]"
}

check 'brivet-run 100 USR' exact USR1 USR2
check 'brivet-run -n 100 sigusr' exact usr1 usr2
check 'brivet-run -cv 100 SIGWIN' exact WINCH
# -a takes no value: the next word is still usecs, then the signal.
check 'brivet-run -a 100 USR' exact USR1 USR2
check 'brivet-hunt -ac USR' exact USR1 USR2
check 'brivet-hunt -c -r 5 -i100,200 --json=out.json USR' exact USR1 USR2
check 'brivet-hunt -j 2 --json out.json ' has HUP USR1 RTMIN RTMAX
# The command, and then its own completion: here brivet-run's again.
check 'brivet-run 100 URG ca' has cat
check 'brivet-hunt -t 10 URG ca' has cat
check 'brivet-run 100 URG brivet-run 100 USR' exact USR1 USR2
check 'brivet-hunt --json=out.json URG brivet-run -' has -c -n -l --help
check 'brivet-run -' has -a -c -n -s -v -l --json --help --version
check 'brivet-run --json=res' exact results.json
check 'brivet-hunt -' has -a -c -r -t -i -j --json --help --version
check 'brivet-hunt --json=res' exact results.json
# Every option that PROGRAM --help lists is offered after a -; a FILE
# value completes as a file, any other value not at all, and after an
# option without one comes the operand still.
check_help_options()
{
	local program=$1 listed option value before=USR
	[[ -z $only || $program == $only ]] || return 0
	((ran++))
	listed=$(bash ${(q)here}/help_options.sh $program) || {
		((failed++))
		print -r -- "$program --help lists no options"
		return 0
	}
	check "$program -" has ${${(f)listed}%% *}
	[[ $program == brivet-run ]] && before='100 USR'
	print -r -- $listed | while read -r option value; do
		# --merge's operands are the shards' JSON files, not a signal.
		if [ "$option" = --merge ]; then
			check "$program $option res" exact results.json
			continue
		fi
		case $value in
		FILE) check "$program $option res" exact results.json ;;
		?*) check "$program $option " exact ;;
		*) [[ $option == -l || $option == --list ]] || check "$program $option $before" exact USR1 USR2 ;;
		esac
	done
}
check_help_options brivet-run
check_help_options brivet-hunt
check 'brivet-hunt -n --no-compare --stdout-file --time-is-fault USR' exact USR1 USR2
check 'brivet-hunt --prepare=' exact
check 'brivet-hunt --stdin=res' exact results.json
check "brivet-hunt --prepare 'make clean' --check 'cmp a b' --odd-slower 3 USR" exact USR1 USR2
# KILL is never offered; STOP is.
check 'brivet-run -n 100 KI' exact
check 'brivet-hunt -c sigki' exact
check 'brivet-run 100 ST' exact STKFLT STOP
check 'brivet-hunt sigst' exact stkflt stop
# Where a number or nothing goes, nothing is offered: not even files.
check 'brivet-run ' exact
check 'brivet-run -n 1' exact
check 'brivet-hunt -r ' exact
check 'brivet-run --help ' exact
check 'brivet-hunt --version ' exact
# brivet takes two numbers.
check 'brivet ' exact
check 'brivet 100 ' exact
check 'brivet 100 1' exact

print -r -- "$ran cases run, $failed failed"
((failed == 0 && ran > 0)) && quit 0
quit 1
