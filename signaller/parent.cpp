// SPDX-License-Identifier: ISC
#include "signaller.h"

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Called directly: this glibc's wrappers lack C linkage, and older ones
// lack the wrappers altogether.
int pidfd_open(pid_t pid)
{
	return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int fd, int signal)
{
	return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

} // namespace

// A bare process id can be handed to another process once the parent has
// ended and been reaped; a pidfd keeps naming the parent alone, and sends
// through it fail with ESRCH from then on.
struct parent parent_pin()
{
	struct parent parent = {getppid(), -1, 1};

	// 0 means the parent lies outside this PID namespace; kill(0, ...)
	// would reach the whole process group instead.
	if (parent.pid <= 0) {
		parent.reachable = 0;
		return parent;
	}

	const int saved = errno;
	const int fd = pidfd_open(parent.pid);
	// Signal 0 delivers nothing; it shows whether a sandbox that allows
	// pidfds refuses sends through them.
	if (fd < 0 || pidfd_send_signal(fd, 0) != 0) {
		// ESRCH: already gone. Anything else: no pidfds here, so fall
		// back to kill with a check of getppid before each send.
		if (errno == ESRCH)
			parent.reachable = 0;
		if (fd >= 0)
			close(fd);
		errno = saved;
		return parent;
	}
	// The parent may have ended between the two calls, and its id been
	// reused by the process the pidfd now names.
	if (getppid() != parent.pid) {
		close(fd);
		parent.reachable = 0;
		return parent;
	}
	parent.pidfd = fd;
	return parent;
}

int parent_signal(struct parent *parent, int signal)
{
	if (parent->pidfd >= 0)
		return pidfd_send_signal(parent->pidfd, signal);
	// Once reparented, getppid names the adopter, never the parent again.
	if (parent->reachable && getppid() != parent->pid)
		parent->reachable = 0;
	if (!parent->reachable) {
		errno = ESRCH;
		return -1;
	}
	return kill(parent->pid, signal);
}
