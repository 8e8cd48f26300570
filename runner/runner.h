// SPDX-License-Identifier: ISC
// brivet-run: signal names, and the child that waits for the command to
// catch the signal and then becomes brivet.
#ifndef BRIVET_RUNNER_H
#define BRIVET_RUNNER_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The signal that text names, in either case, with or without SIG ("USR1",
// "sigusr1", "RTMIN+3", "RTMAX-1"), or numbers by brivet's rule; 0 when it
// names none from 1 to SIGRTMAX.
int signal_from_text(const char *text);

// The signal's name with its SIG prefix: SIGUSR1, SIGRTMIN+3, SIGRTMAX-1,
// or SIG32 for one with no name.
void signal_name(int signal, char *name, size_t size);
constexpr size_t signal_name_size = sizeof "SIGRTMAX-2147483647";

// What the child needs to become brivet for the command.
struct signaller {
	pid_t command; // brivet-run's own id, which the command keeps
	int exec_done; // read end of a pipe whose write end closes at the exec
	const char *brivet;
	uint32_t usecs;
	int signal;
	int wait;         // 0 with -n: start brivet without waiting for a handler
	const char *name; // the command as given, for the warning line
};

[[noreturn]] void become_brivet(const struct signaller *signaller);

#endif
