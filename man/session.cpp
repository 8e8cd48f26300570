// SPDX-License-Identifier: ISC
// Runs one shell session of a manual page as a child subreaper, so that
// whatever the session leaves behind comes back here. A process still
// running a while after the shell has ended outlived its session: it is
// named, killed and reaped, and the status is 1. Otherwise the status is
// the shell's.
// Usage: session program [argument ...]
#include <cerrno>
#include <csignal>
#include <cstdio>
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

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		(void)fprintf(stderr, "usage: session program [argument ...]\n");
		return 2;
	}
	prctl(PR_SET_CHILD_SUBREAPER, 1UL);
	const pid_t shell = fork();
	if (shell == 0) {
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
			return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
		usleep(look_every_usecs);
	}
	for (const pid_t pid : children()) {
		(void)fprintf(stderr, "session: left running: %d (%s)\n", pid,
			      name_of(pid).c_str());
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	return 1;
}
