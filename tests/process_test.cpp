// Drives the real program from a real parent: this test process, or a
// process it forks. Signals from brivet are blocked here and read with
// sigtimedwait, so each one's sender can be checked.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string usage_text = "usage: brivet usecs signal\n"
			       "usecs -- microseconds between signals\n"
			       "         (range 10 to 1000000)\n"
			       "signal -- integer value of signal to send\n"
			       "\n"
			       "WARNING: this program kill()s its parent!\n";

// Starts brivet with args as a child of this process.
proc start(const std::vector<std::string> &args, void (*prepare)() = nullptr, int err_to = -1)
{
	std::vector<std::string> argv{"brivet"};
	argv.insert(argv.end(), args.begin(), args.end());
	return start_program(BRIVET_PATH, argv, {prepare, err_to, -1});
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

std::string failure_line(pid_t pid, int signal, int error)
{
	return "Failed to kill(" + std::to_string(pid) + "," + std::to_string(signal) +
	       ") (error " + std::to_string(error) + ").\n";
}

using argv_list = std::vector<std::string>;

class usage_exit : public process, public testing::WithParamInterface<argv_list> {};

// The usage text comes at once and the exit with it; a wrongly accepted
// command line leaves brivet running, which the bound turns into a failure.
TEST_P(usage_exit, writes_usage_and_exits_255)
{
	proc c = start(GetParam());
	const std::string err = read_fd(c.err, 3000);
	const std::string out = read_fd(c.out, 500);
	ASSERT_TRUE(wait_exit(c, 1000)) << "still running; stderr: " << err;
	ASSERT_TRUE(WIFEXITED(c.status)) << describe_status(c.status);
	EXPECT_EQ(WEXITSTATUS(c.status), 255);
	EXPECT_EQ(err, usage_text);
	EXPECT_EQ(out, "");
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
	const proc c = start(GetParam().args);
	siginfo_t info{};
	const int sig = wait_signal(5000, &info);
	EXPECT_EQ(sig, GetParam().signal);
	EXPECT_EQ(info.si_pid, c.pid);
	EXPECT_EQ(info.si_code, SI_USER);
	EXPECT_TRUE(alive(c));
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
	const proc c = start({"1000000", "10"});
	siginfo_t info{};
	EXPECT_EQ(wait_signal(300, &info), 0) << "signal from " << info.si_pid;
	EXPECT_TRUE(alive(c));
	EXPECT_EQ(read_fd(c.err, 0), "");
}

// Signal 0 only probes that the parent may be signalled.
TEST_F(process, signal_zero_delivers_and_writes_nothing)
{
	for (const char *zero : {"abc", "0"}) {
		proc c = start({"1000", zero});
		siginfo_t info{};
		EXPECT_EQ(wait_signal(200, &info), 0) << zero << ": signal from " << info.si_pid;
		EXPECT_TRUE(alive(c)) << zero;
		kill(c.pid, SIGKILL);
		EXPECT_EQ(read_fd(c.err, 5000), "") << zero;
	}
}

TEST_F(process, signal_that_names_none_is_reported_every_cycle)
{
	for (const char *minus_one : {"-1", "4294967295"}) {
		const proc c = start({"1000", minus_one});
		const std::string err = read_fd(c.err, 5000, 3);
		EXPECT_TRUE(all_lines_are(err, failure_line(getpid(), -1, EINVAL))) << minus_one;
		EXPECT_GE(std::count(err.begin(), err.end(), '\n'), 3) << minus_one;
		EXPECT_TRUE(alive(c)) << minus_one;
	}
}

TEST_F(process, first_signal_one_interval_after_start_then_spaced_by_it)
{
	constexpr int64_t interval = 200000;
	const int64_t started = now_usecs();
	const proc c = start({std::to_string(interval), "10"});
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
}

// A failure line into a pipe nobody reads raises SIGPIPE, which ends
// brivet unless its starter had it ignored.
TEST_F(process, broken_pipe_ends_unless_ignored)
{
	proc ends = start({"1000", "-1"});
	close(ends.err);
	ends.err = -1;
	ASSERT_TRUE(wait_exit(ends, 3000)) << "brivet outlived its broken pipe";
	EXPECT_TRUE(WIFSIGNALED(ends.status) && WTERMSIG(ends.status) == SIGPIPE)
	    << describe_status(ends.status);

	proc lives = start({"1000", "-1"}, ignore_sigpipe);
	close(lives.err);
	lives.err = -1;
	usleep(100000);
	EXPECT_TRUE(alive(lives));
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
	const subreaper_guard reaper;
	int pid_pipe[2];
	ASSERT_EQ(pipe2(pid_pipe, O_CLOEXEC), 0);
	int err_pipe[2];
	ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
	proc parent{fork(), err_pipe[0], pid_pipe[0]};
	if (parent.pid == 0) {
		const proc c = start({"1000", "10"}, GetParam().prepare, err_pipe[1]);
		(void)!write(pid_pipe[1], &c.pid, sizeof c.pid);
		int got = 0;
		siginfo_t info{};
		while (got < 3 && wait_signal(5000, &info) == SIGUSR1 && info.si_pid == c.pid)
			got++;
		// Leaves brivet running, for this process's parent to adopt.
		_exit(got == 3 ? 0 : 1);
	}
	close(err_pipe[1]);
	close(pid_pipe[1]);
	proc brivet;
	ASSERT_EQ(read(parent.out, &brivet.pid, sizeof brivet.pid),
		  static_cast<ssize_t>(sizeof brivet.pid));
	std::swap(brivet.err, parent.err);
	const pid_t parent_pid = parent.pid;
	ASSERT_TRUE(wait_exit(parent, 10000)) << "parent still waiting for signals";
	ASSERT_TRUE(WIFEXITED(parent.status) && WEXITSTATUS(parent.status) == 0)
	    << "parent got no signals";

	siginfo_t info{};
	EXPECT_EQ(wait_signal(300, &info), 0) << "adopter got a signal from " << info.si_pid;
	EXPECT_TRUE(alive(brivet)) << "brivet was not adopted, or ended";
	// Lines from before the parent ended are not failures; skip to the last.
	const std::string err = read_fd(brivet.err, 5000, 1000);
	const std::string line = failure_line(parent_pid, SIGUSR1, ESRCH);
	ASSERT_GE(err.size(), line.size());
	EXPECT_TRUE(all_lines_are(err.substr(err.size() - line.size()), line));
}

// In a new PID namespace, after the parent ends, a new process takes its
// id. brivet must not signal it, nor the namespace's init that adopts it,
// and must carry on reporting each failed send.
TEST_P(pinned, reused_parent_id_receives_nothing)
{
	void (*const mode)() = GetParam().prepare;
	EXPECT_CHILD_PASSES(in_child([mode]() -> std::string {
		if (unshare(CLONE_NEWPID) != 0)
			return std::string("SKIP: no new PID namespace: ") + strerror(errno);
		// This child is the namespace's init; ending it ends brivet too.
		return in_child([mode]() -> std::string {
			int err_pipe[2];
			if (pipe2(err_pipe, O_CLOEXEC) != 0)
				return "pipe failed";
			proc parent{fork(), -1, -1};
			if (parent.pid == 0) {
				const proc c = start({"1000", "10"}, mode, err_pipe[1]);
				int got = 0;
				siginfo_t sent{};
				while (got < 2 && wait_signal(5000, &sent) == SIGUSR1 &&
				       sent.si_pid == c.pid)
					got++;
				_exit(got == 2 ? 0 : 1);
			}
			close(err_pipe[1]);
			const int err_fd = err_pipe[0];
			const pid_t parent_pid = parent.pid;
			if (!wait_exit(parent, 10000) || !WIFEXITED(parent.status) ||
			    WEXITSTATUS(parent.status) != 0) {
				close(err_fd);
				return "parent got no signals";
			}

			const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
			if (fd < 0)
				return std::string("SKIP: ns_last_pid: ") + strerror(errno);
			const std::string before = std::to_string(parent_pid - 1);
			const bool written =
			    write(fd, before.data(), before.size()) == ssize_t(before.size());
			close(fd);
			if (!written)
				return std::string("SKIP: ns_last_pid: ") + strerror(errno);
			proc reuser{fork(), -1, -1};
			if (reuser.pid == 0) {
				siginfo_t stray{};
				_exit(wait_signal(300, &stray) == 0 ? 0 : 1);
			}
			if (reuser.pid != parent_pid)
				return "the parent's id " + std::to_string(parent_pid) +
				       " went to no new process";
			std::string fault;
			if (!wait_exit(reuser, 5000) || !WIFEXITED(reuser.status) ||
			    WEXITSTATUS(reuser.status) != 0)
				fault += "the process with the parent's id was signalled; ";
			siginfo_t info{};
			if (wait_signal(0, &info) != 0)
				fault +=
				    "init was signalled by " + std::to_string(info.si_pid) + "; ";
			// Drain what came before, then brivet must still be writing.
			read_fd(err_fd, 100, 100000);
			const std::string line = failure_line(parent_pid, SIGUSR1, ESRCH);
			const std::string later = read_fd(err_fd, 5000, 5);
			close(err_fd);
			if (!all_lines_are(later, line) ||
			    std::count(later.begin(), later.end(), '\n') < 5)
				fault += "after the reuse, not five lines of \"" + line +
					 "\": " + later.substr(0, 200);
			return fault;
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
		proc init{fork(), -1, -1};
		if (init.pid == 0) {
			for (;;)
				pause();
		}
		// An ending init waits for every process of its namespace to
		// be reaped, so brivet, declared later, goes first.
		proc c = start({"1000", "10"}, mode);
		std::string fault;
		siginfo_t info{};
		if (wait_signal(300, &info) != 0)
			fault += "the group got signal " + std::to_string(info.si_signo) +
				 " from " + std::to_string(info.si_pid) + "; ";
		if (!alive(c))
			fault += "brivet ended; ";
		kill(c.pid, SIGKILL);
		const std::string err = read_fd(c.err, 5000);
		if (!all_lines_are(err, failure_line(0, SIGUSR1, ESRCH)))
			fault += "stderr: " + err.substr(0, 200);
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
