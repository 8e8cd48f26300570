// SPDX-License-Identifier: ISC
// Small wrappers of system calls that brivet-run, its signalling child and
// brivet-hunt all need, each written once: the monotonic clock, pidfds,
// reaping, and whole writes. The C library alone, and no heap: the
// signalling child calls them.
#ifndef BRIVET_SYSTEM_H
#define BRIVET_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Every handler of this process put back to the default action (what is
// ignored stays ignored, as an exec leaves it) and no signal blocked: for
// a process forked from one that handles signals, which runs no handler
// of its caller's and passes no mask on. Before an exec, or for the whole
// life of a helper.
void signals_to_default();

// CLOCK_MONOTONIC in microseconds.
int64_t monotonic_usecs();

// A pidfd on pid, or -1 with errno set.
int pidfd_open_id(pid_t pid);

// Sends signal through pidfd: 0, or -1 with errno set.
int pidfd_signal(int pidfd, int signal);

// A pidfd on pid through which a signal can be sent (tried with signal 0,
// which delivers nothing), or -1 where the kernel or a sandbox refuses
// either. errno is left as it was.
int pidfd_usable(pid_t pid);

// A pidfd on the one thread tid (PIDFD_THREAD, Linux 6.9), or -1 with
// errno set (EINVAL on an older kernel).
int pidfd_open_thread(pid_t tid);

// Sends signal to one thread through pidfd (PIDFD_SIGNAL_THREAD, Linux
// 6.9): the thread a thread's pidfd pins, or, through a process's pidfd,
// its main thread. 0, or -1 with errno set.
int pidfd_signal_thread(int pidfd, int signal);

// waitpid(pid, status, 0), resumed when a signal cuts it short: pid, or -1
// with errno set.
pid_t reap(pid_t pid, int *status);

// Makes target a copy of fd that an exec keeps: dup2, resumed when a
// signal cuts it short, or, where fd is target already, which dup2 leaves
// as it is, with its close-on-exec flag cleared. 0, or -1 with errno set.
int dup_onto(int fd, int target);

// Writes size bytes of data to fd whole, resuming short and interrupted
// writes. 0, or -1 with errno set (EIO for a write that wrote nothing).
int write_all(int fd, const void *data, size_t size);

// Reads size bytes from fd whole, resuming short and interrupted reads.
// 0, or -1 at an error or an end of file before them.
int read_all(int fd, void *data, size_t size);

// Each file that PATH names for name, a name without a slash, as execvp
// looks for it: each directory in turn, an empty one the working
// directory, the C library's default path where PATH is not set. PATH is
// read from environ and the files built without the heap or stdio, so
// that it serves between fork and exec too. each returns nonzero to stop
// the search, which then returns that; 0 once every directory was tried.
// A directory too long for a path with the name is passed over.
int path_each(const char *name, int (*each)(void *context, char *file), void *context);

#endif
