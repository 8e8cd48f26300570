// SPDX-License-Identifier: ISC
// The channels between the signalling child and the side that started the
// command: socket pairs, which a command cannot open anew through
// /proc/PID/fd/N, as it could a pipe.
#ifndef BRIVET_CHANNEL_H
#define BRIVET_CHANNEL_H

#include "verdict.h"

#include <cstddef>

// Reads the reports that follow a verdict with -a, up to max of them, into
// reports; the number read.
size_t process_reports_read(int fd, const struct verdict *v, struct process_report *reports,
			    size_t max, int timeout_ms);

// Reads the verdict from fd, waiting up to timeout_ms for its writer to
// finish. 0 with *v filled; -1 when none came whole.
int verdict_read(int fd, struct verdict *v, int timeout_ms);

// The channel the verdict comes through: a socket pair, which, unlike a
// pipe, cannot be opened anew through /proc/PID/fd/N, so that the command
// cannot write a record of its own into it. Close-on-exec, as pipe2 with
// O_CLOEXEC; 0, or -1 with errno set.
int verdict_channel(int fds[2]);

// What the command's side tells the signalling child (the exec happened or
// failed; the command has ended), through a socket pair for the same
// reason: opened anew through /proc, a pipe would let the command write a
// byte that ends the child early. Close-on-exec; 0, or -1 with errno set.
int private_channel(int fds[2]);

#endif
