// SPDX-License-Identifier: ISC
// Signal names: read from the command line, written in messages.
#ifndef BRIVET_SIGNALS_H
#define BRIVET_SIGNALS_H

#include <cstddef>

// The signal that text names, in either case, with or without SIG ("USR1",
// "sigusr1", "RTMIN+3", "RTMAX-1"), or a plain decimal number with nothing
// before or after it; 0 when it names none from 1 to SIGRTMAX, or names one
// that the C library keeps for itself.
int signal_from_text(const char *text);

// 1 for a signal the C library keeps for its threads (32 and 33 on glibc):
// sending it breaks the command in ways that have nothing to do with EINTR.
int signal_kept(int signal);

// Why signal_from_text refused text: "no such signal", or that the C
// library keeps it.
const char *signal_refusal(const char *text);

// The signal's name with its SIG prefix: SIGUSR1, SIGRTMIN+3, SIGRTMAX-1,
// or SIG32 for one with no name.
void signal_name(int signal, char *name, size_t size);
constexpr size_t signal_name_size = sizeof "SIGRTMAX-2147483647";

// The name of each signal from 1 to SIGRTMAX that has one, without SIG,
// one a line, as kill -l gives them: HUP ... SYS, RTMIN, RTMIN+1 ... RTMAX.
// Returns the length written to text, within size.
size_t signal_list(char *text, size_t size);

#endif
