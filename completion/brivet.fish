# SPDX-License-Identifier: ISC
# fish completion for brivet, brivet-run and brivet-hunt: the options, then
# the signal names that brivet-run -l prints, then the command and its own
# arguments, completed as the command's own completion would; for brivet,
# which takes two numbers, nothing. fish loads completions/NAME.fish on the
# first use of NAME, so this one file is installed under the three names.

# Where the cursor is on a brivet-run or brivet-hunt command line: prints
# "option" (an option may go here), "value" (an option's value), "file"
# (that of --json or --stdin), "signal", "none", or "command" and then the
# words of the command line from the command on. As the programs read them,
# options come before the first operand alone, a letter that takes a value
# takes the rest of its word or else the next word, and -- ends options.
function __brivet_state
    set -l words (commandline -opc)
    set -l program (string replace -r '.*/' '' -- $words[1])
    set -e words[1]
    set -l with_value
    set -l operands usecs signal
    if test "$program" = brivet-hunt
        set with_value r t i j
        set operands signal
    end
    set -l n 0
    set -l want
    set -l options_done false
    # After --merge the operands are the shards' JSON files.
    set -l merging false
    for i in (seq (count $words))
        set -l word $words[$i]
        if test -n "$want"
            set want
            continue
        end
        if test $options_done = false -a $n -eq 0; and string match -q -- '-?*' $word
            switch $word
                case --
                    set options_done true
                case -l --list --help --version
                    echo none
                    return
                case --json --json-lines --stdin
                    set want file
                case --prepare --check --odd-faster --odd-slower --runs --timeout --intervals --jobs --shard --only --sites --replays
                    set want value
                case --merge
                    set merging true
                case '--*'
                case '*'
                    set -l letters (string split '' -- (string sub -s 2 -- $word))
                    for k in (seq (count $letters))
                        if contains -- $letters[$k] $with_value
                            test $k -eq (count $letters); and set want value
                            break
                        end
                    end
            end
            continue
        end
        set n (math $n + 1)
        if test $merging = false -a $n -gt (count $operands)
            echo command
            printf '%s\n' $words[$i..-1]
            return
        end
    end
    if test -n "$want"
        echo $want
    else if test $options_done = false -a $n -eq 0; and string match -q -- '-*' (commandline -ct)
        echo option
    else if test $merging = true
        echo file
    else if test $n -lt (count $operands)
        echo $operands[(math $n + 1)]
    else
        echo command
    end
end

function __brivet_at --argument-names place
    set -l state (__brivet_state)
    test "$state[1]" = "$place"
end

# The signal names that brivet-run -l prints (the one beside brivet-hunt,
# for brivet-hunt), less KILL: brivet-run sends it only with -n, and then
# it ends the command at the first signal, which tests nothing. A word
# typed with SIG keeps it, and one typed in lower case gets the names in
# lower case.
function __brivet_signals
    set -l program (commandline -opc)[1]
    set -l runner brivet-run
    string match -q -- '*/*' $program; and set runner (string replace -r '[^/]*$' brivet-run -- $program)
    set -l word (commandline -ct)
    set -l prefix (string match -r -i -- '^sig' $word; or echo '')
    set -l names (command $runner -l 2>/dev/null | string match -v -r -- '^KILL$')
    if string match -q -r -- '[a-z]' $word; and not string match -q -r -- '[A-Z]' $word
        set names (string lower -- $names)
    end
    printf '%s\n' $prefix$names
end

# The command and its arguments, completed as a command line of their own.
function __brivet_command
    set -l state (__brivet_state)
    set -e state[1]
    complete -C (string join ' ' -- $state (commandline -ct))
end

complete -c brivet -f

for program in brivet-run brivet-hunt
    complete -c $program -f
    complete -c $program -n '__brivet_at option' -s a -l all -d 'signal every process the command starts, and every thread'
    complete -c $program -n '__brivet_at option' -s c -l preload -d 'give the command a handler of its own for the signal'
    complete -c $program -n '__brivet_at option' -l help -d 'print the usage text'
    complete -c $program -n '__brivet_at option' -l version -d 'print the version'
    complete -c $program -n '__brivet_at signal' -x -a '(__brivet_signals)'
    complete -c $program -n '__brivet_at command' -x -a '(__brivet_command)'
    complete -c $program -n '__brivet_at file' -F
end
complete -c brivet-run -n '__brivet_at option' -s n -l no-wait -d 'signal at once, without waiting for the command to catch it'
complete -c brivet-run -n '__brivet_at option' -s s -l stay -d 'stay the command'\''s parent; exit 125 when the run tested nothing'
complete -c brivet-run -n '__brivet_at option' -s v -l verbose -d 'say what the run tested, always'
complete -c brivet-run -n '__brivet_at option' -s l -l list -d 'list the signal names'
complete -c brivet-run -n '__brivet_at option' -l json -r -F -d 'write the verdict to FILE as JSON, once the command ends'
complete -c brivet-run -n '__brivet_at option' -l trace -d 'trace the command: which calls each signal cut short, and where'
complete -c brivet-run -n '__brivet_at option' -l only -x -d 'with --trace, signal only while a call at SITE can be cut short'
complete -c brivet-hunt -n '__brivet_at option' -s r -l runs -x -d 'runs at each interval'
complete -c brivet-hunt -n '__brivet_at option' -s t -l timeout -x -d 'seconds each run may take'
complete -c brivet-hunt -n '__brivet_at option' -s i -l intervals -x -d 'intervals, as brivet-run reads usecs'
complete -c brivet-hunt -n '__brivet_at option' -s j -l jobs -x -d 'runs at a time'
complete -c brivet-hunt -n '__brivet_at option' -l json -r -F -d 'also write the results to FILE as JSON'
complete -c brivet-hunt -n '__brivet_at option' -l json-lines -r -F -d 'the same, a complete object a line'
complete -c brivet-hunt -n '__brivet_at option' -s n -l no-wait -d 'signal from the start, without waiting for a handler'
complete -c brivet-hunt -n '__brivet_at option' -s q -l quiet -d 'no progress line on a terminal'
complete -c brivet-hunt -n '__brivet_at option' -l stdin -r -F -d 'feed FILE to each run through a pipe'
complete -c brivet-hunt -n '__brivet_at option' -l no-compare -d 'do not hold each run'\''s output to the baseline'\''s'
complete -c brivet-hunt -n '__brivet_at option' -l trace -d 'trace each run: which calls the signals cut short, and where'
complete -c brivet-hunt -n '__brivet_at option' -l sites -x -d 'with --trace, replay at most N sites'
complete -c brivet-hunt -n '__brivet_at option' -l replays -x -d 'with --trace, runs of each site'\''s replay'
complete -c brivet-hunt -n '__brivet_at option' -l no-replay -d 'with --trace, no replays'
complete -c brivet-hunt -n '__brivet_at option' -l stdout-file -d 'each run'\''s output to a file of its own, not a pipe'
complete -c brivet-hunt -n '__brivet_at option' -l prepare -x -d 'sh -c CMD before each run'
complete -c brivet-hunt -n '__brivet_at option' -l check -x -d 'sh -c CMD after each run; a check that fails fails the run'
complete -c brivet-hunt -n '__brivet_at option' -l odd-faster -x -d 'a run X times faster than the baseline is odd'
complete -c brivet-hunt -n '__brivet_at option' -l odd-slower -x -d 'a run X times slower than the median at its interval is odd'
complete -c brivet-hunt -n '__brivet_at option' -l time-is-fault -d 'an odd run is a fault'
complete -c brivet-hunt -n '__brivet_at option' -l shard -x -d 'only the I-th of N shares of the runs'
complete -c brivet-hunt -n '__brivet_at option' -l merge -d 'the whole hunt from its shards'\'' JSON'
