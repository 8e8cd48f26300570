// Drives the real program from a real parent: this test process, or a
// process it forks. Signals from brivet are blocked here and read with
// sigtimedwait, so each one's sender can be checked.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string usage_text = "usage: brivet usecs signal\n"
			       "usecs -- microseconds between signals\n"
			       "         (range 10 to 1000000)\n"
			       "signal -- integer value of signal to send\n"
			       "\n"
			       "WARNING: this program kill()s its parent!\n";

struct child {
	pid_t pid;
	int err; // read end of its standard error
	int out; // read end of its standard output
};

int64_t now_usecs()
{
	struct timespec ts {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// Makes one system call fail with error, as a kernel or sandbox without
// pidfds would.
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

void refuse_pidfds()
{
	refuse(SYS_pidfd_open, ENOSYS);
}

// A sandbox may allow the pidfd but refuse sends through it.
void refuse_pidfd_sends()
{
	refuse(SYS_pidfd_send_signal, EPERM);
}

void ignore_sigpipe()
{
	(void)signal(SIGPIPE, SIG_IGN);
}

// Forks and execs brivet as a child of the caller, with an empty signal
// mask, as a harness would start it. prepare, when given, runs in the child
// just before the exec. Its standard error goes to err_to when given, else
// to a new pipe.
child start(const std::vector<std::string> &args, void (*prepare)() = nullptr, int err_to = -1)
{
	int err[2];
	int out[2];
	if (pipe2(err, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
		return {-1, -1, -1};
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(err_to >= 0 ? err_to : err[1], STDERR_FILENO);
		dup2(out[1], STDOUT_FILENO);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if (prepare != nullptr)
			prepare();
		std::vector<char *> argv{const_cast<char *>("brivet")};
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(BRIVET_PATH, argv.data());
		_exit(127);
	}
	close(err[1]);
	close(out[1]);
	return {pid, err[0], out[0]};
}

// Collects what fd delivers until EOF, `lines` newlines, or the timeout.
std::string read_fd(int fd, int timeout_ms, int lines = -1)
{
	std::string text;
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	for (;;) {
		if (lines >= 0 && std::count(text.begin(), text.end(), '\n') >= lines)
			return text;
		const int64_t left = deadline - now_usecs();
		struct pollfd p = {fd, POLLIN, 0};
		if (left <= 0 || poll(&p, 1, static_cast<int>(left / 1000)) <= 0)
			return text;
		char buf[4096];
		const ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return text;
		text.append(buf, static_cast<size_t>(n));
	}
}

int status_of(pid_t pid)
{
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return status;
}

bool alive(pid_t pid)
{
	int status = 0;
	return waitpid(pid, &status, WNOHANG) == 0;
}

void stop(const child &c)
{
	kill(c.pid, SIGKILL);
	status_of(c.pid);
	close(c.err);
	close(c.out);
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

// 0 on timeout, else the signal, with its details in info.
int wait_signal(int timeout_ms, siginfo_t *info)
{
	const sigset_t set = watched();
	struct timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
	for (;;) {
		const int sig = sigtimedwait(&set, info, &ts);
		if (sig > 0)
			return sig;
		if (errno != EINTR)
			return 0;
	}
}

std::string failure_line(pid_t pid, int signal, int error)
{
	return "Failed to kill(" + std::to_string(pid) + "," + std::to_string(signal) +
	       ") (error " + std::to_string(error) + ").\n";
}

// Every line of text is line, and there is at least one.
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

// Runs body in a forked child and hands back the text it returns: empty
// for a pass, "SKIP: ..." for a missing privilege, anything else a fault.
std::string in_child(const std::function<std::string()> &body)
{
	int result[2];
	if (pipe(result) != 0)
		return "pipe failed";
	const pid_t pid = fork();
	if (pid == 0) {
		close(result[0]);
		const std::string text = body();
		(void)!write(result[1], text.data(), text.size());
		_exit(0);
	}
	close(result[1]);
	std::string text = read_fd(result[0], 30000);
	close(result[0]);
	const int status = status_of(pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		text += " (test process ended with status " + std::to_string(status) + ")";
	return text;
}

#define EXPECT_CHILD_PASSES(text)                                                                  \
	do {                                                                                       \
		const std::string result_ = (text);                                                \
		if (result_.rfind("SKIP: ", 0) == 0)                                               \
			GTEST_SKIP() << result_.substr(6);                                         \
		EXPECT_EQ(result_, "");                                                            \
	} while (0)

class process : public testing::Test {
      protected:
	void SetUp() override
	{
		const sigset_t set = watched();
		sigprocmask(SIG_BLOCK, &set, nullptr);
		siginfo_t info;
		while (wait_signal(0, &info) != 0) {
		}
	}
};

using argv_list = std::vector<std::string>;

class usage_exit : public process, public testing::WithParamInterface<argv_list> {};

TEST_P(usage_exit, writes_usage_and_exits_255)
{
	const child c = start(GetParam());
	const std::string err = read_fd(c.err, 5000);
	const std::string out = read_fd(c.out, 1000);
	const int status = status_of(c.pid);
	ASSERT_TRUE(WIFEXITED(status)) << status;
	EXPECT_EQ(WEXITSTATUS(status), 255);
	EXPECT_EQ(err, usage_text);
	EXPECT_EQ(out, "");
	close(c.err);
	close(c.out);
}

INSTANTIATE_TEST_SUITE_P(
    table, usage_exit,
    testing::Values(argv_list{}, argv_list{"100"}, argv_list{"100", "10", "10"},
		    argv_list{"9", "10"}, argv_list{"1000001", "10"}, argv_list{"", "10"},
		    argv_list{"abc", "10"}, argv_list{"-100", "10"}, argv_list{"4294967296", "10"},
		    argv_list{"4294967306", "10"}, argv_list{"18446744073709551615", "10"},
		    argv_list{"100", "4294967296"}, argv_list{"100", "-4294967296"},
		    argv_list{"100", "18446744073709551615"},
		    argv_list{"100", "-18446744073709551615"}));

struct spelling {
	argv_list args;
	// cppcheck-suppress unusedStructMember ; read through GetParam(), unseen by cppcheck
	int signal;
};

void PrintTo(const spelling &s, std::ostream *os)
{
	for (const std::string &a : s.args)
		*os << '"' << a << "\" ";
}

class accepted : public process, public testing::WithParamInterface<spelling> {};

TEST_P(accepted, sends_the_signal_it_reads)
{
	const child c = start(GetParam().args);
	siginfo_t info{};
	const int sig = wait_signal(5000, &info);
	EXPECT_EQ(sig, GetParam().signal);
	EXPECT_EQ(info.si_pid, c.pid);
	EXPECT_EQ(info.si_code, SI_USER);
	EXPECT_TRUE(alive(c.pid));
	stop(c);
}

INSTANTIATE_TEST_SUITE_P(
    table, accepted,
    testing::Values(spelling{{" 100", "10"}, SIGUSR1}, spelling{{"+100", "10"}, SIGUSR1},
		    spelling{{"100abc", "10"}, SIGUSR1}, spelling{{"\t\n100", "+10"}, SIGUSR1},
		    spelling{{"10", "10xyz"}, SIGUSR1}, spelling{{"-4294967286", "10"}, SIGUSR1},
		    spelling{{"100", "-4294967286"}, SIGUSR1}, spelling{{"1000", "12"}, SIGUSR2},
		    spelling{{"1000", "-4294967295"}, SIGHUP}));

TEST_F(process, longest_interval_is_accepted_and_silent_until_it_ends)
{
	const child c = start({"1000000", "10"});
	siginfo_t info{};
	EXPECT_EQ(wait_signal(300, &info), 0) << "signal from " << info.si_pid;
	EXPECT_TRUE(alive(c.pid));
	EXPECT_EQ(read_fd(c.err, 0), "");
	stop(c);
}

// Signal 0 only probes that the parent may be signalled.
TEST_F(process, signal_zero_delivers_and_writes_nothing)
{
	for (const char *zero : {"abc", "0"}) {
		const child c = start({"1000", zero});
		siginfo_t info{};
		EXPECT_EQ(wait_signal(200, &info), 0) << zero << ": signal from " << info.si_pid;
		EXPECT_TRUE(alive(c.pid)) << zero;
		kill(c.pid, SIGKILL);
		EXPECT_EQ(read_fd(c.err, 5000), "") << zero;
		stop(c);
	}
}

TEST_F(process, signal_that_names_none_is_reported_every_cycle)
{
	for (const char *minus_one : {"-1", "4294967295"}) {
		const child c = start({"1000", minus_one});
		const std::string err = read_fd(c.err, 5000, 3);
		EXPECT_TRUE(all_lines_are(err, failure_line(getpid(), -1, EINVAL))) << minus_one;
		EXPECT_GE(std::count(err.begin(), err.end(), '\n'), 3) << minus_one;
		EXPECT_TRUE(alive(c.pid)) << minus_one;
		stop(c);
	}
}

TEST_F(process, first_signal_one_interval_after_start_then_spaced_by_it)
{
	constexpr int64_t interval = 200000;
	const int64_t started = now_usecs();
	const child c = start({std::to_string(interval), "10"});
	siginfo_t info{};
	ASSERT_EQ(wait_signal(5000, &info), SIGUSR1);
	int64_t last = now_usecs();
	EXPECT_GE(last - started, interval);
	EXPECT_LT(last - started, interval + 1000000);
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(wait_signal(5000, &info), SIGUSR1);
		EXPECT_EQ(info.si_pid, c.pid);
		const int64_t now = now_usecs();
		EXPECT_GT(now - last, interval / 2);
		EXPECT_LT(now - last, interval + 1000000);
		last = now;
	}
	EXPECT_EQ(read_fd(c.err, 0), "");
	stop(c);
}

// A failure line into a pipe nobody reads raises SIGPIPE, which ends
// brivet unless its starter had it ignored.
TEST_F(process, broken_pipe_ends_unless_ignored)
{
	const child ends = start({"1000", "-1"});
	close(ends.err);
	const int status = status_of(ends.pid);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
	close(ends.out);

	const child lives = start({"1000", "-1"}, ignore_sigpipe);
	close(lives.err);
	usleep(100000);
	EXPECT_TRUE(alive(lives.pid));
	kill(lives.pid, SIGKILL);
	status_of(lives.pid);
	close(lives.out);
}

// The kernel's pidfds, or the fallback where they are refused.
struct pin_mode {
	const char *name;
	// cppcheck-suppress unusedStructMember ; read through GetParam(), unseen by cppcheck
	void (*prepare)();
};

void PrintTo(const pin_mode &m, std::ostream *os)
{
	*os << m.name;
}

class pinned : public process, public testing::WithParamInterface<pin_mode> {};

// The parent takes a few signals and ends; this process, a subreaper,
// adopts brivet and must receive nothing from it.
TEST_P(pinned, parent_ending_leaves_only_failure_lines)
{
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
	int pid_pipe[2];
	ASSERT_EQ(pipe(pid_pipe), 0);
	int err_pipe[2];
	ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
	const pid_t parent = fork();
	if (parent == 0) {
		const child c = start({"1000", "10"}, GetParam().prepare, err_pipe[1]);
		(void)!write(pid_pipe[1], &c.pid, sizeof c.pid);
		int got = 0;
		siginfo_t info{};
		while (got < 3 && wait_signal(5000, &info) == SIGUSR1 && info.si_pid == c.pid)
			got++;
		_exit(got == 3 ? 0 : 1);
	}
	close(err_pipe[1]);
	pid_t brivet = -1;
	ASSERT_EQ(read(pid_pipe[0], &brivet, sizeof brivet), static_cast<ssize_t>(sizeof brivet));
	const int status = status_of(parent);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "parent got no signals";

	siginfo_t info{};
	EXPECT_EQ(wait_signal(300, &info), 0) << "adopter got a signal from " << info.si_pid;
	EXPECT_TRUE(alive(brivet)) << "brivet was not adopted, or ended";
	// Lines from before the parent ended are not failures; skip to the last.
	const std::string err = read_fd(err_pipe[0], 5000, 1000);
	const std::string line = failure_line(parent, SIGUSR1, ESRCH);
	ASSERT_GE(err.size(), line.size());
	EXPECT_TRUE(all_lines_are(err.substr(err.size() - line.size()), line));
	stop({brivet, err_pipe[0], -1});
	prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// In a new PID namespace, after the parent ends, a new process takes its
// id. brivet must not signal it, nor the namespace's init that adopts it.
TEST_P(pinned, reused_parent_id_receives_nothing)
{
	void (*const mode)() = GetParam().prepare;
	EXPECT_CHILD_PASSES(in_child([mode]() -> std::string {
		if (unshare(CLONE_NEWPID) != 0)
			return std::string("SKIP: no new PID namespace: ") + strerror(errno);
		return in_child([mode]() -> std::string {
			int err_pipe[2];
			if (pipe2(err_pipe, O_CLOEXEC) != 0)
				return "pipe failed";
			const pid_t parent = fork();
			if (parent == 0) {
				const child c = start({"1000", "10"}, mode, err_pipe[1]);
				int got = 0;
				siginfo_t sent{};
				while (got < 2 && wait_signal(5000, &sent) == SIGUSR1 &&
				       sent.si_pid == c.pid)
					got++;
				_exit(got == 2 ? 0 : 1);
			}
			close(err_pipe[1]);
			const int status = status_of(parent);
			if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
				return "parent got no signals";

			const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
			if (fd < 0)
				return std::string("SKIP: ns_last_pid: ") + strerror(errno);
			const std::string before = std::to_string(parent - 1);
			const bool written =
			    write(fd, before.data(), before.size()) == ssize_t(before.size());
			close(fd);
			if (!written)
				return std::string("SKIP: ns_last_pid: ") + strerror(errno);
			const pid_t reuser = fork();
			if (reuser == 0) {
				siginfo_t stray{};
				_exit(wait_signal(300, &stray) == 0 ? 0 : 1);
			}
			if (reuser != parent) {
				kill(reuser, SIGKILL);
				return "the parent's id " + std::to_string(parent) +
				       " went to no new process";
			}
			const int reuser_status = status_of(reuser);
			std::string fault;
			if (!WIFEXITED(reuser_status) || WEXITSTATUS(reuser_status) != 0)
				fault += "the process with the parent's id was signalled; ";
			siginfo_t info{};
			if (wait_signal(0, &info) != 0)
				fault +=
				    "init was signalled by " + std::to_string(info.si_pid) + "; ";
			const std::string err = read_fd(err_pipe[0], 200, 100000);
			const std::string line = failure_line(parent, SIGUSR1, ESRCH);
			if (err.size() < line.size() ||
			    err.compare(err.size() - line.size(), line.size(), line) != 0)
				fault += "last line was not \"" + line + "\": " +
					 err.substr(err.size() > 200 ? err.size() - 200 : 0);
			return fault; // leaving init ends brivet with the namespace
		});
	}));
}

// A child forked after unshare(CLONE_NEWPID) sees a parent id of 0;
// kill(0, ...) would signal the whole process group. The case runs in a
// session of its own so a faulty build cannot reach ctest.
TEST_P(pinned, invisible_parent_is_never_signalled_by_group)
{
	void (*const mode)() = GetParam().prepare;
	EXPECT_CHILD_PASSES(in_child([mode]() -> std::string {
		if (setsid() < 0)
			return std::string("setsid: ") + strerror(errno);
		if (unshare(CLONE_NEWPID) != 0)
			return std::string("SKIP: no new PID namespace: ") + strerror(errno);
		const pid_t init = fork();
		if (init == 0) {
			for (;;)
				pause();
		}
		const child c = start({"1000", "10"}, mode);
		std::string fault;
		siginfo_t info{};
		if (wait_signal(300, &info) != 0)
			fault += "the group got signal " + std::to_string(info.si_signo) +
				 " from " + std::to_string(info.si_pid) + "; ";
		if (!alive(c.pid))
			fault += "brivet ended; ";
		kill(c.pid, SIGKILL);
		const std::string err = read_fd(c.err, 5000);
		if (!all_lines_are(err, failure_line(0, SIGUSR1, ESRCH)))
			fault += "stderr: " + err.substr(0, 200);
		// An ending init waits for every process of its namespace to
		// be reaped, brivet included, so brivet goes first.
		status_of(c.pid);
		kill(init, SIGKILL);
		status_of(init);
		return fault;
	}));
}

INSTANTIATE_TEST_SUITE_P(modes, pinned,
			 testing::Values(pin_mode{"pidfd", nullptr},
					 pin_mode{"kill_fallback", refuse_pidfds},
					 pin_mode{"sends_refused", refuse_pidfd_sends}),
			 [](const testing::TestParamInfo<pin_mode> &p) {
				 return std::string(p.param.name);
			 });

} // namespace
