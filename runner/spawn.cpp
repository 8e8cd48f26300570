// SPDX-License-Identifier: ISC
// The command as a child of the caller, with its signalling child: what
// brivet-run -s and brivet-hunt run.
#include "runner.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int status_cannot_run = 126;
constexpr int status_not_found = 127;

// The caller's handlers would run in the signalling child, which is forked
// before the exec resets them; its mask would pass to the command.
void default_signals()
{
	for (int signal = 1; signal <= SIGRTMAX; signal++) {
		struct sigaction action {};
		if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
		    action.sa_handler != SIG_IGN)
			(void)::signal(signal, SIG_DFL);
	}
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void run_command(const struct run_request *r, const struct spawn_streams *streams,
			      int verdict_fd)
{
	default_signals();
	if (streams->own_group)
		setpgid(0, 0);
	const int fds[] = {streams->in, streams->out, streams->err};
	for (int fd = 0; fd < 3; fd++)
		if (fds[fd] != fd)
			dup2(fds[fd], fd);
	const pid_t child = signaller_start(r, verdict_fd);
	if (child < 0) {
		write_failure("fork", errno);
		_exit(status_cannot_run);
	}
	exec_command(r->command, child);
}

} // namespace

void exec_command(char *const *command, pid_t child)
{
	execvp(command[0], command);
	const int error = errno;
	signaller_stop(child);
	write_failure(command[0], error);
	_exit(error == ENOENT ? status_not_found : status_cannot_run);
}

pid_t spawn_signalled(const struct run_request *r, const struct spawn_streams *streams,
		      int *verdict_fd)
{
	int verdict[2];
	if (pipe2(verdict, O_CLOEXEC) != 0)
		return -1;
	const pid_t pid = fork();
	if (pid == 0) {
		close(verdict[0]);
		run_command(r, streams, verdict[1]);
	}
	const int error = errno;
	close(verdict[1]);
	if (pid < 0) {
		close(verdict[0]);
		errno = error;
		return -1;
	}
	// Set here too, so that the group exists before the caller signals it.
	if (streams->own_group)
		setpgid(pid, pid);
	*verdict_fd = verdict[0];
	return pid;
}
