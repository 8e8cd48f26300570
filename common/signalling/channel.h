// SPDX-License-Identifier: ISC
// The channels between the signalling child and the side that started the
// command: socket pairs, which a command cannot open anew through
// /proc/PID/fd/N, as it could a pipe.
#ifndef BRIVET_CHANNEL_H
#define BRIVET_CHANNEL_H

#include "trace_record.h"
#include "verdict.h"

#include <cstddef>
#include <sys/types.h>

// Reads the reports that follow a verdict with -a, up to max of them, into
// reports; the number read, or -1 when a packet among them came from
// another process than from (the signalling child, as for verdict_read),
// which breaks the whole account.
ssize_t process_reports_read(int fd, pid_t from, const struct verdict *v,
			     struct process_report *reports, size_t max, int timeout_ms);

// Reads the verdict from fd, waiting up to timeout_ms for its writer to
// finish. 0 with *v filled; -1 when none came whole, or when the record
// came from another process than from, the signalling child, as the
// kernel vouches (a command that took the child's end of the channel):
// a broken channel, taken as a child that gave no account.
int verdict_read(int fd, pid_t from, struct verdict *v, int timeout_ms);

// --trace: the summary that follows the verdict and its reports, from the
// signalling child alone, as verdict_read takes the verdict. 0 with *s
// filled, else -1.
int trace_summary_read(int fd, pid_t from, struct trace_summary *s, int timeout_ms);

// The helper form, whose reader did not fork the signalling child and
// knows only the command: before its exec, the command's process names the
// child on the verdict channel (verdict_introduce, in signaller_start) and
// waits up to timeout_ms for the reader's answer; the reader takes that
// record from the command alone and answers (verdict_sender: the child's
// id, or -1 with none). The exec waits for the answer, so nothing the
// command does can come before it, or take it first. 0, or -1 with errno.
int verdict_introduce(int fd, pid_t child, int timeout_ms);
pid_t verdict_sender(int fd, pid_t command, int timeout_ms);

// The channel the verdict comes through: a socket pair, which, unlike a
// pipe, cannot be opened anew through /proc/PID/fd/N, so that the command
// cannot write a record of its own into it; the reading end (fds[0])
// receives each sender's id (SO_PASSCRED). Close-on-exec, as pipe2 with
// O_CLOEXEC; 0, or -1 with errno set.
int verdict_channel(int fds[2]);

// What the command's side tells the signalling child (the exec happened or
// failed; the command has ended), through a socket pair for the same
// reason: opened anew through /proc, a pipe would let the command write a
// byte that ends the child early. Close-on-exec; 0, or -1 with errno set.
int private_channel(int fds[2]);

#endif
