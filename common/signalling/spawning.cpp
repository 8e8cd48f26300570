// SPDX-License-Identifier: ISC
// The command as a child of the caller, with its signalling child: what
// brivet-hunt runs (the child an orphan of a helper, as brivet-run's own),
// and brivet-run -s (the child beside the command).
#include "spawning.h"
#include "channel.h"
#include "child.h"
#include "preload.h"
#include "request.h"
#include "system.h"
#include "text.h"
#include "timing.h"
#include "trace.h"
#include "units.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The command's process forks the helper, which forks the child.
constexpr int introduction_wait_ms = 5000;

// The exec failed, or the signalling child could not be started: said to
// the caller, when it asked, before this process exits with that status.
void tell_start_failed(int start_fd, int exec_failed, int error)
{
	if (start_fd < 0)
		return;
	const struct start_failure failure = {exec_failed, error};
	(void)write_all(start_fd, &failure, sizeof failure);
}

[[noreturn]] void run_command(const struct run_request *r, const struct spawn_streams *streams,
			      int verdict_fd, int start_fd)
{
	signals_to_default();
	if (streams->own_group)
		setpgid(0, 0);
	const int fds[] = {streams->in, streams->out, streams->err};
	for (int fd = 0; fd < 3; fd++) {
		if (dup_onto(fds[fd], fd) != 0) {
			const int error = errno;
			tell_start_failed(start_fd, 0, error);
			write_failure("dup2", error);
			_exit(status_cannot_run);
		}
	}
	const int exec_fd = signaller_start(r, verdict_fd);
	if (exec_fd < 0) {
		const int error = errno;
		tell_start_failed(start_fd, 0, error);
		write_failure("fork", error);
		_exit(status_cannot_run);
	}
	exec_or_exit(r->command, "brivet-run", exec_fd, start_fd);
}

// /bin/sh, the file, and the command's arguments: made by exec_prepare
// before the fork, the file's slot filled by the child.
char **script = nullptr;

// One file: as execvp runs it, under /bin/sh when it is of no executable
// format (a script without #!). Returns with errno set.
void exec_file(char *file, char *const *command, char *const *environment)
{
	execve(file, command, environment);
	if (errno != ENOEXEC || script == nullptr)
		return;
	script[1] = file;
	execve(script[0], script, environment);
	// The error is the file's.
	errno = ENOEXEC;
}

// What the search has met so far, for each file it tries.
struct search {
	char *const *command;
	char *const *environment;
	int denied;
	int error;
};

// One file of the search: executed, or passed over where execvp passes
// over it (not there, or not to be run: said at the end); any other error
// ends the search.
int try_file(void *context, char *file)
{
	auto *s = static_cast<struct search *>(context);
	exec_file(file, s->command, s->environment);
	s->error = errno;
	if (s->error == EACCES)
		s->denied = 1;
	else if (s->error != ENOENT && s->error != ESTALE && s->error != ENOTDIR &&
		 s->error != ENODEV && s->error != ETIMEDOUT)
		return 1;
	return 0;
}

// execvpe's search, in calls safe between fork and exec: a name with a
// slash as it is, else each directory of PATH in turn (path_each); a
// directory where it is found but may not be run is passed over and the
// search reports EACCES at its end, as execvp does.
void exec_search(char *const *command, char *const *environment)
{
	const char *name = command[0];
	if (*name == '\0') {
		errno = ENOENT;
		return;
	}
	if (strchr(name, '/') != nullptr) {
		exec_file(const_cast<char *>(name), command, environment);
		return;
	}
	// A name no directory can hold, as execvp says of it.
	if (strnlen(name, NAME_MAX + 1) > NAME_MAX) {
		errno = ENAMETOOLONG;
		return;
	}
	struct search s = {command, environment, 0, ENOENT};
	if (path_each(name, try_file, &s) != 0) {
		errno = s.error;
		return;
	}
	errno = s.denied ? EACCES : s.error;
}

} // namespace

int exec_prepare(char *const *command)
{
	size_t n = 0;
	while (command[n] != nullptr)
		n++;
	// /bin/sh, the file, the arguments after the name, and the end.
	auto **room = static_cast<char **>(calloc(n + 2, sizeof(char *)));
	if (room == nullptr)
		return -1;
	room[0] = const_cast<char *>("/bin/sh");
	for (size_t i = 1; i < n; i++)
		room[i + 1] = command[i];
	free(static_cast<void *>(script));
	script = room;
	return 0;
}

void exec_or_exit(char *const *command, const char *program, int exec_fd, int start_fd)
{
	exec_search(command, command_environment());
	const int error = errno;
	if (exec_fd >= 0)
		signaller_exec_failed(exec_fd);
	tell_start_failed(start_fd, 1, error);
	write_program_failure(program, command[0], error);
	_exit(error == ENOENT ? status_not_found : status_cannot_run);
}

void exec_command(char *const *command, int exec_fd)
{
	exec_or_exit(command, "brivet-run", exec_fd, -1);
}

int spawn_beside(const struct run_request *r, const sigset_t *mask, struct beside_run *b)
{
	*b = {-1, -1, -1, -1, -1};
	struct preload_counter *counter = nullptr;
	if (r->library != nullptr)
		b->counter_fd = preload_counter_create(&counter);
	char path[sizeof "/proc/2147483647/fd/2147483647"] = "";
	if (b->counter_fd >= 0)
		(void)snprintf(path, sizeof path, "/proc/%d/fd/%d", getpid(), b->counter_fd);
	int exec_done[2];
	if ((r->library != nullptr && preload_prepare() != 0) || exec_prepare(r->command) != 0 ||
	    private_channel(exec_done) != 0)
		return -1;
	// The command's start, for the time it ran, whenever the child starts.
	const int64_t started = monotonic_usecs();
	b->command = fork();
	if (b->command == 0) {
		close(exec_done[0]);
		signals_to_default();
		sigprocmask(SIG_SETMASK, mask, nullptr);
		// Held until the signalling child exists: a signal the command
		// sends its own group while the child is being forked reaches the
		// child without its sender, and would pass for a shutdown from
		// outside. (--trace holds it the same way, until the seize.)
		char word = 0;
		if (!r->trace && read_all(exec_done[1], &word, 1) != 0)
			_exit(status_cannot_run);
		if (r->library != nullptr &&
		    preload_environment(r->library, r->all ? 0 : getpid(), r->signal, path) != 0) {
			write_failure("-c", errno);
			signaller_exec_failed(exec_done[1]);
			_exit(status_cannot_run);
		}
		if (r->trace)
			(void)trace_allow(exec_done[1], "brivet-run");
		exec_command(r->command, exec_done[1]);
	}
	close(exec_done[1]);
	if (b->command > 0)
		b->child = signaller_beside(r, b->command, started, exec_done[0], b->counter_fd,
					    counter, &b->end_fd, &b->verdict_fd);
	const int error = errno;
	close(exec_done[0]);
	if (b->command > 0 && b->child > 0)
		return 0;
	if (b->command > 0) {
		kill(b->command, SIGKILL);
		(void)reap(b->command, nullptr);
	}
	errno = error;
	return -1;
}

pid_t spawn_signalled(const struct run_request *r, const struct spawn_streams *streams,
		      int *verdict_fd, int *start_fd, pid_t *child)
{
	*child = -1;
	// The command's environment is made after the fork, where setenv
	// is not safe: its room is made here.
	if ((r->library != nullptr && preload_prepare() != 0) || exec_prepare(r->command) != 0)
		return -1;
	int verdict[2];
	int start[2];
	if (verdict_channel(verdict) != 0)
		return -1;
	// Close-on-exec: the command's exec closes it without a word.
	if (pipe2(start, O_CLOEXEC) != 0) {
		const int error = errno;
		close(verdict[0]);
		close(verdict[1]);
		errno = error;
		return -1;
	}
	const pid_t pid = fork();
	if (pid == 0) {
		close(verdict[0]);
		close(start[0]);
		run_command(r, streams, verdict[1], start[1]);
	}
	const int error = errno;
	close(verdict[1]);
	close(start[1]);
	if (pid < 0) {
		close(verdict[0]);
		close(start[0]);
		errno = error;
		return -1;
	}
	// Set here too, so that the group exists before the caller signals it.
	if (streams->own_group)
		setpgid(pid, pid);
	// Before the command's exec, which waits for it: none once it has
	// failed to start the child.
	*child = verdict_sender(verdict[0], pid, introduction_wait_ms);
	*verdict_fd = verdict[0];
	*start_fd = start[0];
	return pid;
}
