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

// -c: the preload library that gives the command a handler of its own.
// The counter it shares is in preload/counter.h.
struct preload_counter;

// The library's path, relative to this program's own executable as
// installed (<bindir>/../<libdir>/brivet/preload/), else as built
// (<exe dir>/<libdir>/brivet/preload/). 0 with path filled; -1 when it is not there, or in a
// build that leaves the library out.
int preload_find(char *path, size_t size);

// Whether the preload can reach command, found as execvp would: 0 when it
// can, or when the command cannot be found or read (the exec reports it);
// else -1 and in why one short phrase for the refusal line ("is statically
// linked", "is set-user-ID", "is a 32-bit program", ...).
int preload_refusal(const char *command, const char *library, char *why, size_t size);

// Puts LD_PRELOAD (library in front of the user's own) and BRIVET_PRELOAD
// (PID:SIGNAL:COUNTER:REST) in this process's environment; counter_path may
// be empty. 0, or -1 with errno.
int preload_environment(const char *library, pid_t pid, int signal, const char *counter_path);

// A new counter: a memfd (close-on-exec) of the struct's size, mapped
// shared into *counter, its magic set. The descriptor, or -1 with errno and
// *counter nullptr. No heap: the signalling child calls it.
int preload_counter_create(struct preload_counter **counter);

#endif
