// SPDX-License-Identifier: ISC
// -c, brivet-run's side: finding the library that gives the command a
// handler of its own, checking that it can reach the command, and the
// command's environment. The counter it shares is in preload/counter.h.
#ifndef BRIVET_PRELOAD_SIDE_H
#define BRIVET_PRELOAD_SIDE_H

#include <cstddef>
#include <sys/types.h>

struct preload_counter;

// The library's path, relative to this program's own executable as
// installed (<bindir>/../<libdir>/brivet/preload/), else as built
// (<exe dir>/<libdir>/brivet/preload/). 0 with path filled; -1 when it is
// not there, or in a build that leaves the library out.
int preload_find(char *path, size_t size);

// Whether the preload can reach command, found as execvp would: 0 when it
// can, or when the command cannot be found or read (the exec reports it);
// else -1 and in why one short phrase for the refusal line ("is statically
// linked", "is set-user-ID", "is a 32-bit program", ...).
int preload_refusal(const char *command, const char *library, char *why, size_t size);

// nullptr when LD_PRELOAD can carry the library's path, else why not: the
// loader splits it at spaces and colons.
const char *preload_path_refusal(const char *library);

// -c, before anything runs: the library found (into library), its path
// one LD_PRELOAD can carry, and command one it can reach. 0, or -1 once
// the refusal is written as program's line.
int preload_check(const char *program, const char *command, char *library, size_t size);

// Puts LD_PRELOAD (library in front of the user's own) and BRIVET_PRELOAD
// (PID:SIGNAL:COUNTER:REST) in the command's environment; counter_path may
// be empty, and pid 0 gives the handler to every process of the tree. 0, or
// -1 with errno. Where preload_prepare came first, into the environment it
// prepared, without the heap or setenv, so that it may run between fork
// and exec; else into this process's own, with setenv.
int preload_environment(const char *library, pid_t pid, int signal, const char *counter_path);

// Before a fork whose child will call preload_environment: a copy of this
// process's environment with room for its two variables. 0, or -1 with
// errno.
int preload_prepare();

// The environment the command is executed with: the prepared one, else
// this process's own.
char **command_environment();

// A new counter: a memfd (close-on-exec) of the struct's size, mapped
// shared into *counter, its magic set. The descriptor, or -1 with errno and
// *counter nullptr. Made before the signalling child is forked, so that
// the child inherits the mapping; the command's library maps the same
// memfd, found through /proc.
int preload_counter_create(struct preload_counter **counter);

#endif
