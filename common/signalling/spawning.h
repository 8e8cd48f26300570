// SPDX-License-Identifier: ISC
// Starting the command: executing it, and forking it with its signalling
// child, in either form.
#ifndef BRIVET_SPAWNING_H
#define BRIVET_SPAWNING_H

#include "request.h"

#include <csignal>
#include <sys/types.h>

// The sibling form whole, as brivet-run -s runs it: the command, given the
// signal mask mask, and its signalling child, both children of this
// process. 0, or -1 with errno set.
struct beside_run {
	pid_t command;
	pid_t child;
	int end_fd;
	int verdict_fd;
	int counter_fd; // with -c: held here, where the command finds it
};
int spawn_beside(const struct run_request *r, const sigset_t *mask, struct beside_run *b);

// Executes command in this process, which the child signals. Where that
// fails it tells the child, writes why, and exits 127 for a command not
// found, else 126, as env does.
[[noreturn]] void exec_command(char *const *command, int exec_fd);

// The same for any program: where the exec fails, it tells the signalling
// child (exec_fd, -1 for none) and the start channel (start_fd, -1 for
// none) before it writes "program: 'command': why" and exits 127 or 126.
// Safe between fork and exec: it searches PATH as execvp does, with
// execve alone.
[[noreturn]] void exec_or_exit(char *const *command, const char *program, int exec_fd,
			       int start_fd);

// Before a fork whose child calls exec_or_exit for command: the room for
// running a file of no executable format under /bin/sh, as execvp does,
// which the child cannot take from the heap. 0, or -1 with errno set.
// Without it such a file fails with ENOEXEC.
int exec_prepare(char *const *command);

// Where a command started by spawn_signalled reads and writes: each
// descriptor is dup'ed onto 0, 1 and 2; own_group puts it in a new process
// group of its own.
struct spawn_streams {
	int in;
	int out;
	int err;
	int own_group;
};

// Where a command started by spawn_signalled could not be started, what
// its start channel carries before the command exits: whether its exec
// failed (else its signalling child could not be started), and errno.
struct start_failure {
	int exec_failed;
	int error;
};

// Forks the command, with its signalling child, as brivet-run -s does.
// Returns the command's id and, in *verdict_fd, the read end of a pipe on
// which its verdict comes, and in *start_fd the read end of its start
// channel (a pipe that its exec closes, and that carries a start_failure
// where the command could not be started); -1 with errno set when it
// cannot fork. A command that cannot be started also writes the failure
// line to its standard error and exits 126 or 127.
// *child: the signalling child's id, from whom alone verdict_read takes
// the verdict, or -1 when it was not started.
pid_t spawn_signalled(const struct run_request *r, const struct spawn_streams *streams,
		      int *verdict_fd, int *start_fd, pid_t *child);

#endif
