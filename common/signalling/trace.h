// SPDX-License-Identifier: ISC
// --trace: the signalling child as the command's tracer. It seizes the
// command before its exec, stops each thread at the delivery of each of
// brivet's signals, reads there which system call the signal cut short,
// whether the program saw EINTR, and where (the stack, through libdwfl),
// and passes every signal on as it came. The hot path, the stop, the
// registers and the continue, takes no heap; the unwinding takes libdw's.
#ifndef BRIVET_TRACE_H
#define BRIVET_TRACE_H

#include "trace_record.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The command's side, before its exec: lets the signalling child seize
// this process, through the exec channel (exec_fd), and waits until it
// has. 0 once seized. Where it cannot be traced, writes the one line that
// says why and exits 125; program names the writer.
int trace_allow(int exec_fd, const char *program);

// The signalling child's side of the same: waits for the command to let
// it, seizes it with the options for following its threads (all: and
// its processes), and tells it. 0 once seized, else -1: the command is
// gone, or refused (it says why).
int trace_seize(pid_t command, int exec_fd, int signal, int all);

// While tracing, SIGCHLD, which each stop of a tracee raises, is blocked
// but in the sleeps: the mask to sleep with, which lets it cut them short.
const sigset_t *trace_sleep_mask();

// --only: a thread of the command asleep in a call at the site, found by
// a look that stops nothing; 0 for none. The send goes to it alone.
pid_t trace_aim();

// A look, which stops nothing, at where each thread of the command sleeps,
// noted among the blocked sites.
void trace_note();

// Handles every stop waiting, each at once: brivet's signals counted and
// passed on, everything else passed on unchanged.
void trace_stops();

// Once the command has ended: the stops still waiting, up to its own end,
// and the summary made. started: the command's start, as the child took it.
void trace_finish(int64_t started);

const struct trace_summary *trace_result();

// Before the command starts: a reason the trace refuses it, in why ("is
// set-user-ID"), as -1; else 0.
int trace_refusal(const char *command, char *why, size_t size);

// The same, and whether a trace can be made here at all, tried on a child
// of this process: not when this process is traced already (its commands
// would be too), nor where ptrace is refused. For a program that starts
// commands of its own (brivet-hunt), before the first.
int trace_possible(const char *command, char *why, size_t size);

#endif
