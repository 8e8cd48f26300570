// SPDX-License-Identifier: ISC
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

void close_fd(int &fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
}

void take(proc &to, proc &from)
{
	to.pid = from.pid;
	to.err = from.err;
	to.out = from.out;
	to.status = from.status;
	from.pid = -1;
	from.err = -1;
	from.out = -1;
}

// Reaps pid if it has ended: 1 when reaped, 0 when still running, -1 when
// it is not (or no longer) a child of this process.
int reap(pid_t pid, int *status)
{
	for (;;) {
		const pid_t got = waitpid(pid, status, WNOHANG);
		if (got == pid)
			return 1;
		if (got == 0)
			return 0;
		if (errno != EINTR)
			return -1;
	}
}

} // namespace

int64_t now_usecs()
{
	struct timespec ts {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

proc::proc(proc &&other) noexcept
{
	take(*this, other);
}

proc &proc::operator=(proc &&other) noexcept
{
	if (this != &other) {
		end(*this);
		take(*this, other);
	}
	return *this;
}

proc::~proc()
{
	end(*this);
}

proc start_program(const std::string &path, const std::vector<std::string> &argv,
		   const start_options &options)
{
	int err[2] = {-1, -1};
	int out[2] = {-1, -1};
	if ((options.err_to < 0 && pipe2(err, O_CLOEXEC) != 0) ||
	    (options.out_to < 0 && pipe2(out, O_CLOEXEC) != 0)) {
		close_fd(err[0]);
		close_fd(err[1]);
		return {};
	}
	const pid_t pid = fork();
	if (pid == 0) {
		const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
		dup2(null, STDIN_FILENO);
		dup2(options.err_to >= 0 ? options.err_to : err[1], STDERR_FILENO);
		dup2(options.out_to >= 0 ? options.out_to : out[1], STDOUT_FILENO);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if (options.prepare != nullptr)
			options.prepare();
		std::vector<char *> args;
		args.reserve(argv.size() + 1);
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(path.c_str(), args.data());
		_exit(127);
	}
	close_fd(err[1]);
	close_fd(out[1]);
	if (pid < 0) {
		close_fd(err[0]);
		close_fd(out[0]);
		return {};
	}
	return {pid, err[0], out[0]};
}

bool wait_exit(proc &p, int timeout_ms)
{
	if (p.pid <= 0)
		return true;
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	for (;;) {
		const int reaped = reap(p.pid, &p.status);
		if (reaped != 0) {
			p.pid = -1;
			return reaped > 0;
		}
		if (now_usecs() >= deadline)
			break;
		usleep(1000);
	}
	end(p);
	return false;
}

void end(proc &p)
{
	if (p.pid > 0) {
		kill(p.pid, SIGKILL);
		while (waitpid(p.pid, &p.status, 0) < 0 && errno == EINTR) {
		}
		p.pid = -1;
	}
	close_fd(p.err);
	close_fd(p.out);
}

bool alive(const proc &p)
{
	if (p.pid <= 0)
		return false;
	siginfo_t info{};
	// WNOWAIT leaves an ended process to be reaped by wait_exit or end.
	return waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
	       info.si_pid == 0;
}

std::string describe_status(int status)
{
	if (WIFEXITED(status))
		return "exit " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return std::string("signal ") + sigabbrev_np(WTERMSIG(status));
	return "status " + std::to_string(status);
}

std::string read_fd(int fd, int timeout_ms, int lines)
{
	std::string text;
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	for (;;) {
		if (lines >= 0 && std::count(text.begin(), text.end(), '\n') >= lines)
			return text;
		const int64_t left = deadline - now_usecs();
		struct pollfd p = {fd, POLLIN, 0};
		if (left < 0 || poll(&p, 1, static_cast<int>(left / 1000)) <= 0)
			return text;
		char buf[4096];
		const ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return text;
		text.append(buf, static_cast<size_t>(n));
	}
}

sigset_t watched()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGHUP);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGUSR2);
	sigaddset(&set, SIGRTMIN);
	return set;
}

int wait_signal(int timeout_ms, siginfo_t *info)
{
	const sigset_t set = watched();
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	for (;;) {
		const int64_t left = std::max<int64_t>(deadline - now_usecs(), 0);
		struct timespec ts = {static_cast<time_t>(left / 1000000),
				      static_cast<long>(left % 1000000) * 1000};
		const int sig = sigtimedwait(&set, info, &ts);
		if (sig > 0)
			return sig;
		if (errno != EINTR)
			return 0;
	}
}

void refuse(long call, int error)
{
	struct sock_filter filter[] = {
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
		_exit(126);
}

testing::AssertionResult all_lines_are(const std::string &text, const std::string &line)
{
	if (text.empty())
		return testing::AssertionFailure() << "no line written";
	for (size_t at = 0; at < text.size(); at += line.size())
		if (text.compare(at, line.size(), line) != 0)
			return testing::AssertionFailure()
			       << "expected lines of \"" << line << "\", got \""
			       << text.substr(at, 200) << "\"";
	return testing::AssertionSuccess();
}

std::string in_child(const std::function<std::string()> &body, int timeout_ms)
{
	int result[2];
	if (pipe2(result, O_CLOEXEC) != 0)
		return "pipe failed";
	const pid_t pid = fork();
	if (pid == 0) {
		close(result[0]);
		const std::string text = body();
		(void)!write(result[1], text.data(), text.size());
		_exit(0);
	}
	close(result[1]);
	proc child{pid, result[0], -1};
	const int64_t started = now_usecs();
	std::string text = read_fd(child.err, timeout_ms);
	const auto spent = static_cast<int>((now_usecs() - started) / 1000);
	if (!wait_exit(child, std::max(timeout_ms - spent, 1000)))
		return text + " (test process still running after " + std::to_string(timeout_ms) +
		       " ms: killed)";
	if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0)
		text += " (test process ended with " + describe_status(child.status) + ")";
	return text;
}

std::vector<pid_t> children_of_self()
{
	std::vector<pid_t> found;
	DIR *dir = opendir("/proc");
	if (dir == nullptr)
		return found;
	const pid_t self = getpid();
	// readdir_r is deprecated, and one thread reads this stream.
	// cppcheck-suppress readdirCalled
	while (const struct dirent *entry = readdir(dir)) {
		char *digits_end = nullptr;
		const long pid = strtol(entry->d_name, &digits_end, 10);
		if (pid <= 0 || *digits_end != '\0')
			continue;
		const std::string path = std::string("/proc/") + entry->d_name + "/stat";
		FILE *file = fopen(path.c_str(), "re");
		if (file == nullptr)
			continue;
		char line[1024];
		const bool got = fgets(line, sizeof line, file) != nullptr;
		(void)fclose(file);
		// The name in parentheses may hold anything, ")" included; after
		// it come the state and the parent's id.
		const char *rest = got ? strrchr(line, ')') : nullptr;
		if (rest == nullptr || strlen(rest) < 4)
			continue;
		if (strtol(rest + 4, nullptr, 10) == self)
			found.push_back(static_cast<pid_t>(pid));
	}
	closedir(dir);
	return found;
}

subreaper_guard::subreaper_guard()
{
	prctl(PR_GET_CHILD_SUBREAPER, &was, 0, 0, 0);
	prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

subreaper_guard::~subreaper_guard()
{
	for (const pid_t pid : children_of_self()) {
		kill(pid, SIGKILL);
		while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
		}
	}
	prctl(PR_SET_CHILD_SUBREAPER, was, 0, 0, 0);
}

void process::SetUp()
{
	const sigset_t set = watched();
	sigprocmask(SIG_BLOCK, &set, &saved_mask);
	siginfo_t info;
	while (wait_signal(0, &info) != 0) {
	}
}

void process::TearDown()
{
	siginfo_t info;
	while (wait_signal(0, &info) != 0) {
	}
	sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
}
