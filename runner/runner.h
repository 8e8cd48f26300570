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

// Each message is built whole, then written with one write(2), so that it
// never interleaves with the command's output. Names in it are cut at
// name_max characters, so that the line always ends.
constexpr size_t message_size = 8192;
constexpr int name_max = 512;
void write_message(const char *text, int length);

// Writes "brivet-run: 'what': " and the error's text as one line.
void write_failure(const char *what, int error);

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
