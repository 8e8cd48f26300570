// SPDX-License-Identifier: ISC
#include "system.h"
#include "units.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// <linux/pidfd.h> of older systems has neither.
constexpr unsigned int pidfd_thread = O_EXCL;
// Directs the signal at the one thread a pidfd names, not at its whole process.
constexpr unsigned int pidfd_signal_thread_flag = 1U;

} // namespace

int64_t monotonic_usecs()
{
	// CLOCK_MONOTONIC does not jump when the wall clock is set, so differences between two
	// readings are usable as intervals. The remainder below a microsecond is cut off.
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * usecs_per_sec + ts.tv_nsec / nsecs_per_usec;
}

int pidfd_open_id(pid_t pid)
{
	return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_signal(int pidfd, int signal)
{
	return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int pidfd_open_thread(pid_t tid)
{
	// Without the flag, pidfd_open refuses a tid that is not the leader of its thread group.
	return static_cast<int>(syscall(SYS_pidfd_open, tid, pidfd_thread));
}

int pidfd_signal_thread(int pidfd, int signal)
{
	return static_cast<int>(
	    syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, pidfd_signal_thread_flag));
}

pid_t reap(pid_t pid, int *status)
{
	pid_t got = 0;
	// A signal caught during the wait ends waitpid with EINTR while the child is still unreaped,
	// so the wait is repeated; other errors come back as -1.
	while ((got = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
	}
	return got;
}

int dup_onto(int fd, int target)
{
	// dup2 onto the same number does nothing and would leave close-on-exec set; clearing the flag
	// gives the result a real dup2 has, a descriptor that survives exec.
	if (fd == target)
		return fcntl(fd, F_SETFD, 0) == 0 ? 0 : -1;
	int got = 0;
	while ((got = dup2(fd, target)) < 0 && errno == EINTR) {
	}
	return got < 0 ? -1 : 0;
}

int read_all(int fd, void *data, size_t size)
{
	auto *bytes = static_cast<char *>(data);
	while (size > 0) {
		const ssize_t n = read(fd, bytes, size);
		if (n < 0 && errno == EINTR)
			continue;
		// End of input before size bytes is a failure too, but errno is then not set by read.
		if (n <= 0)
			return -1;
		bytes += n;
		size -= static_cast<size_t>(n);
	}
	return 0;
}

int write_all(int fd, const void *data, size_t size)
{
	const auto *bytes = static_cast<const char *>(data);
	while (size > 0) {
		const ssize_t n = write(fd, bytes, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0) {
			// Nothing written sets no errno, and trying again might loop forever, so it is
			// reported as EIO.
			errno = EIO;
			return -1;
		}
		bytes += n;
		size -= static_cast<size_t>(n);
	}
	return 0;
}

namespace {

// PATH from this process's environment, as execvp reads it, by a plain
// walk of environ: getenv is not among the calls safe after a fork.
const char *search_path()
{
	constexpr char name[] = "PATH=";
	for (char **e = environ; *e != nullptr; e++)
		if (strncmp(*e, name, sizeof name - 1) == 0)
			return *e + sizeof name - 1;
	// The C library's default, where PATH is not set.
	return "/bin:/usr/bin";
}

} // namespace

int path_each(const char *name, int (*each)(void *context, char *file), void *context)
{
	const size_t name_length = strlen(name);
	char file[PATH_MAX];
	for (const char *dir = search_path();;) {
		const char *end = strchrnul(dir, ':');
		const auto dir_length = static_cast<size_t>(end - dir);
		// Counts the slash, and the strict comparison leaves room for the '\0'. A directory too
		// long for the buffer is passed over and the search goes on.
		if (dir_length + 1 + name_length < sizeof file) {
			size_t at = 0;
			// An empty entry means the current directory: with PATH "/bin::/usr/bin" and name
			// "ls", each gets "/bin/ls", "ls" and "/usr/bin/ls".
			if (dir_length > 0) {
				memcpy(file, dir, dir_length);
				file[dir_length] = '/';
				at = dir_length + 1;
			}
			memcpy(file + at, name, name_length + 1);
			// file is reused for the next directory, so each must copy a path it wants to keep.
			const int stop = each(context, file);
			if (stop != 0)
				return stop;
		}
		if (*end == '\0')
			return 0;
		dir = end + 1;
	}
}

int pidfd_usable(pid_t pid)
{
	const int saved = errno;
	const int fd = pidfd_open_id(pid);
	// Signal 0 delivers nothing; it shows whether a sandbox that allows
	// pidfds refuses sends through them.
	const int usable = fd >= 0 && pidfd_signal(fd, 0) == 0 ? fd : -1;
	if (usable < 0 && fd >= 0)
		close(fd);
	errno = saved;
	return usable;
}

void signals_to_default()
{
	for (int signal = 1; signal <= SIGRTMAX; signal++) {
		struct sigaction action {};
		// Ignored signals are left ignored, a setting that also lasts through exec. sigaction
		// fails for the numbers the C library keeps, which skips them.
		if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
		    action.sa_handler != SIG_IGN)
			(void)::signal(signal, SIG_DFL);
	}
	// Unblocking comes last, so a signal already pending meets the default action and not a
	// handler that was installed before.
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}
