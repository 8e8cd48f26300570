// SPDX-License-Identifier: ISC
// Runs one shell session of a manual page as a child subreaper, so that
// whatever the session leaves behind comes back here. A process still
// running a while after the shell has ended outlived its session: it is
// named, killed and reaped, and the status is 1. Otherwise the status is
// the shell's. What it adopts and reaps within that while, such as a
// signalling child that ends with its command, passes without a word.
// Every signal is blocked here, so that an adopted signaller that sends
// its signals to its new parent, this process, does not end it, which
// would let that signaller escape to whatever adopts it next; the signals
// that came are named, and so is the session as failed.
// Usage: session program [argument ...]
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// How long what a session started may take to end after the shell: a
// brivet-run child ends within milliseconds of its command.
constexpr int64_t grace_usecs = 2000000;
constexpr useconds_t look_every_usecs = 10000;
constexpr int64_t usecs_per_sec = 1000000;
constexpr int64_t nsecs_per_usec = 1000;
constexpr int status_not_run = 127;
// A bound on the signals taken at a look: a standard signal is pending
// once at most, and a session queues few real-time ones.
constexpr int signals_named_at_most = 64;

int64_t now_usecs()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * usecs_per_sec + ts.tv_nsec / nsecs_per_usec;
}

std::vector<pid_t> children()
{
	std::vector<pid_t> found;
	DIR *tasks = opendir("/proc/self/task");
	if (tasks == nullptr)
		return found;
	// cppcheck-suppress readdirCalled ; one thread; readdir_r is deprecated
	while (const dirent *task = readdir(tasks)) {
		if (task->d_name[0] == '.')
			continue;
		std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
		for (pid_t pid = 0; list >> pid;)
			found.push_back(pid);
	}
	closedir(tasks);
	return found;
}

std::string name_of(pid_t pid)
{
	std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
	std::string name;
	std::getline(comm, name);
	return name;
}

// The signals sent to this process, each with its last sender, taken
// now; "" when none came.
std::string signals_taken()
{
	sigset_t all;
	sigfillset(&all);
	const timespec none = {0, 0};
	std::string text;
	siginfo_t info{};
	for (int n = 0; n < signals_named_at_most && sigtimedwait(&all, &info, &none) > 0; n++) {
		// Its children's ends, and a terminal's size.
		if (info.si_signo == SIGCHLD || info.si_signo == SIGWINCH)
			continue;
		const char *name = sigabbrev_np(info.si_signo);
		text += " SIG" +
			std::string(name != nullptr ? name : std::to_string(info.si_signo)) +
			" from " + std::to_string(info.si_pid);
	}
	return text;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		(void)fprintf(stderr, "usage: session program [argument ...]\n");
		return 2;
	}
	prctl(PR_SET_CHILD_SUBREAPER, 1UL);
	sigset_t all;
	sigset_t saved;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, &saved);
	const pid_t shell = fork();
	if (shell == 0) {
		sigprocmask(SIG_SETMASK, &saved, nullptr);
		execvp(argv[1], argv + 1);
		_exit(status_not_run);
	}
	int status = 0;
	while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
	}
	const int64_t deadline = now_usecs() + grace_usecs;
	while (now_usecs() < deadline) {
		while (waitpid(-1, nullptr, WNOHANG) > 0) {
		}
		if (children().empty())
			break;
		usleep(look_every_usecs);
	}
	const std::vector<pid_t> left = children();
	for (const pid_t pid : left) {
		(void)fprintf(stderr, "session: left running: %d (%s)\n", pid,
			      name_of(pid).c_str());
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	const std::string taken = signals_taken();
	if (!taken.empty())
		(void)fprintf(stderr, "session: signalled:%s\n", taken.c_str());
	if (!left.empty() || !taken.empty())
		return 1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
