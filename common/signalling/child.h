// SPDX-License-Identifier: ISC
// The signalling child: it signals the command from beside it, never as
// its parent or its child, and reports what the run tested.
//
// brivet-run and brivet-hunt start no threads, and this code relies on it.
// A fork copies the calling thread alone, so with no other thread no lock
// (malloc's, stdio's) can be left held in a child; the code between fork
// and exec still keeps to async-signal-safe calls (the environment and the
// messages built without the heap or stdio), and the signalling child and
// brivet-hunt's keepers, forks that never execute, are whole processes of
// their own. Signal masks are per thread: set in the one thread, a mask
// holds for the process, so a process-directed signal (SIGCHLD, SIGINT, SIGTERM) arrives only where
// that thread unblocks it (sigtimedwait, ppoll). And every waitpid, even
// brivet-hunt's keeper's waitpid(-1), reaps children no other thread waits
// for.
#ifndef BRIVET_CHILD_H
#define BRIVET_CHILD_H

#include "request.h"

#include <cstdint>
#include <sys/types.h>

struct preload_counter;

// How the signalling child knows the command: its id, a pidfd on it (-1
// where pidfds are refused), and in the sibling form one end of a channel
// that the parent closes once the command has ended, and that parent's id,
// which keeps the command's id its own until the child is done.
struct command_link {
	pid_t command;
	int pidfd;
	int end_fd;      // -1 but in the sibling form
	pid_t keeper;    // 0 but in the sibling form
	int64_t started; // the command's start, read before its fork or exec
};

// Before the command starts: what the signalling child will need, opened
// (/dev/null, kept for it) or tried on this process (what the checks read
// in /proc, when check_state; with all, the children files), so that a
// root without them is refused with program's own line. 0, or -1 once
// that line is written.
int signaller_prepare(const char *program, int check_state, int all);

// In the process that is about to exec the command: starts the child that
// signals this process, once it catches the signal, and reports at the
// command's end, to verdict_fd when that is not -1, else as a line on
// standard error. A helper forks the child and exits at once, and is reaped
// here, so that the child is no child of the command. The exec must follow;
// the child waits for it. Returns the command's end of the exec channel, for
// exec_command, or -1 with errno set (EPERM: pidfds are refused, and the
// sibling form must be used).
int signaller_start(const struct run_request *r, int verdict_fd);

// The sibling form: forks the child beside command, which the caller forked
// and keeps unreaped until the child is done (waitid with WNOWAIT), so that
// its id stays its own even without a pidfd. exec_done is the read end of
// the command's exec channel. The child's id, with in *end_fd the end to close
// once the command has ended, and in *verdict_fd the read end on which the
// verdict comes; -1 with errno set.
// started: the command's start, read before its fork (monotonic_usecs).
pid_t signaller_beside(const struct run_request *r, pid_t command, int64_t started, int exec_done,
		       int counter_fd, struct preload_counter *counter, int *end_fd,
		       int *verdict_fd);

// The exec failed: the child ends without a word.
void signaller_exec_failed(int exec_fd);

#endif
