// SPDX-License-Identifier: ISC
// Drives the real program from a real parent: this test process, or a
// process it forks. Signals from brivet are blocked here and read with
// sigtimedwait, so each one's sender can be checked.
#include "harness.h"
#include "printable.h"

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
proc start(const std::vector<std::string> &args, void (*prepare)() = nullptr, int err_to = -1,
	   bool err_packets = false)
{
	std::vector<std::string> argv{"brivet"};
	argv.insert(argv.end(), args.begin(), args.end());
	return start_program(BRIVET_PATH, argv, {prepare, err_to, -1, err_packets});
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

void default_sigpipe()
{
	(void)signal(SIGPIPE, SIG_DFL);
}

void ignore_sigpipe()
{
	(void)signal(SIGPIPE, SIG_IGN);
}

// A library constructor may leave errno set before main; ASan's check that
// its runtime comes first among the libraries would refuse the preload.
void errno_set_before_main()
{
	setenv("LD_PRELOAD", ERRNO_PRELOAD_PATH, 1);
	const char *asan = getenv("ASAN_OPTIONS");
	const std::string options =
	    std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
	setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// A small file's text, or the errno that opening or reading it gave.
int read_file(const std::string &path, std::string *text)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	char buf[64];
	const ssize_t n = read(fd, buf, sizeof buf);
	const int error = errno;
	close(fd);
	if (n < 0)
		return error;
	text->assign(buf, static_cast<size_t>(n));
	return 0;
}

// In a PID namespace of this process's own: makes id the next one given
// out, and forks reuser, which takes it and fails when it is signalled
// within 300 ms. "" once reuser holds id; otherwise why not, with "SKIP: "
// where ns_last_pid cannot be written.
std::string reuse_id(pid_t id, proc &reuser)
{
	const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
	if (fd < 0)
		return std::string("SKIP: ns_last_pid: ") + strerror(errno);
	const std::string before = std::to_string(id - 1);
	const bool written = write(fd, before.data(), before.size()) == ssize_t(before.size());
	close(fd);
	if (!written)
		return std::string("SKIP: ns_last_pid: ") + strerror(errno);
	reuser = proc{fork(), -1, -1};
	if (reuser.pid == 0) {
		siginfo_t stray{};
		_exit(wait_signal(300, &stray) == 0 ? 0 : 1);
	}
	if (reuser.pid != id)
		return "the parent's id " + std::to_string(id) + " went to no new process";
	return "";
}

// The reuser of reuse_id ended in time, and was not signalled.
bool ended_unsignalled(proc &reuser)
{
	return wait_exit(reuser, 5000) && WIFEXITED(reuser.status) &&
	       WEXITSTATUS(reuser.status) == 0;
}

std::string failure_line(pid_t pid, int signal, int error)
{
	return "Failed to kill(" + std::to_string(pid) + "," + std::to_string(signal) +
	       ") (error " + std::to_string(error) + ").\n";
}

void print_args(const argv_list &args, std::ostream *os)
{
	if (args.empty())
		*os << "no arguments";
	for (size_t i = 0; i < args.size(); i++)
		*os << (i > 0 ? " " : "") << printable(args[i]);
}

struct command_line {
	argv_list args;
};

void PrintTo(const command_line &c, std::ostream *os)
{
	print_args(c.args, os);
}

class usage_exit : public process, public testing::WithParamInterface<command_line> {};

// The usage text comes at once and the exit with it; a wrongly accepted
// command line leaves brivet running, which the bound turns into a failure.
// The text fits in the pipe, so it waits there until brivet has ended.
TEST_P(usage_exit, writes_usage_and_exits_255)
{
	proc c = start(GetParam().args);
	ASSERT_TRUE(wait_exit(c, 2000)) << "still running after 2 s";
	ASSERT_TRUE(WIFEXITED(c.status)) << describe_status(c.status);
	EXPECT_EQ(WEXITSTATUS(c.status), 255);
	EXPECT_EQ(read_fd(c.err, 1000), usage_text);
	EXPECT_EQ(read_fd(c.out, 1000), "");
}

INSTANTIATE_TEST_SUITE_P(
    table, usage_exit,
    testing::Values(command_line{{}}, command_line{{"100"}}, command_line{{"100", "10", "10"}},
		    command_line{{"9", "10"}}, command_line{{"1000001", "10"}},
		    command_line{{"", "10"}}, command_line{{"abc", "10"}},
		    command_line{{"-100", "10"}}, command_line{{"4294967296", "10"}},
		    command_line{{"4294967306", "10"}},
		    command_line{{"18446744073709551615", "10"}},
		    command_line{{"100", "4294967296"}}, command_line{{"100", "-4294967296"}},
		    command_line{{"100", "18446744073709551615"}},
		    command_line{{"100", "-18446744073709551615"}},
		    // brivet has no options: these are wrong arguments too.
		    command_line{{"--version"}}, command_line{{"--help"}}));

struct spelling {
	argv_list args;
	// cppcheck-suppress unusedStructMember ; read through GetParam(), unseen by cppcheck
	int signal;
	// What runs in the child before the exec, and how the name says so.
	// cppcheck-suppress unusedStructMember ; read through GetParam(), unseen by cppcheck
	void (*prepare)() = nullptr;
	const char *setting = nullptr;
};

void PrintTo(const spelling &s, std::ostream *os)
{
	print_args(s.args, os);
	if (s.setting != nullptr)
		*os << ", " << s.setting;
}

class accepted : public process, public testing::WithParamInterface<spelling> {};

TEST_P(accepted, sends_the_signal_it_reads)
{
	const proc c = start(GetParam().args, GetParam().prepare);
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
		    spelling{{"1000", "-4294967295"}, SIGHUP},
		    spelling{{"\r-4294967196", "\r-4294967286"}, SIGUSR1},
		    spelling{
			{"1000", "10"}, SIGUSR1, errno_set_before_main, "errno set before main"}));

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

// Each line comes in one write, so that it cannot interleave with the
// parent's output: on a pipe in packet mode each read returns one write.
TEST_F(process, signal_that_names_none_is_reported_every_cycle)
{
	for (const char *minus_one : {"-1", "4294967295"}) {
		const proc c = start({"1000", minus_one}, nullptr, -1, true);
		const std::vector<std::string> writes = read_writes(c.err, 3000, 6);
		EXPECT_EQ(writes, std::vector<std::string>(6, failure_line(getpid(), -1, EINVAL)))
		    << minus_one;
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

// The default 50 us of slack would stretch every sleep; brivet asks for 1 ns.
TEST_F(process, timer_slack_is_one_nanosecond)
{
	const proc c = start({"1000", "10"});
	siginfo_t info{};
	ASSERT_EQ(wait_signal(5000, &info), SIGUSR1) << "no signal: brivet did not start";
	const std::string path = "/proc/" + std::to_string(c.pid) + "/timerslack_ns";
	std::string slack;
	const int error = read_file(path, &slack);
	if (error == EPERM)
		GTEST_SKIP() << "reading another process's timer slack needs CAP_SYS_NICE";
	ASSERT_EQ(error, 0) << path << ": " << strerror(error);
	EXPECT_EQ(slack, "1\n");
}

// A failure line into a pipe nobody reads raises SIGPIPE, which ends
// brivet unless its starter had it ignored.
struct pipe_case {
	const char *name;
	// cppcheck-suppress unusedStructMember ; read through GetParam(), unseen by cppcheck
	void (*prepare)();
	// cppcheck-suppress unusedStructMember ; read through GetParam(), unseen by cppcheck
	int ended_by; // SIGKILL: brivet ran on until the bound, and was killed
};

void PrintTo(const pipe_case &c, std::ostream *os)
{
	*os << c.name;
}

class broken_pipe : public process, public testing::WithParamInterface<pipe_case> {};

TEST_P(broken_pipe, ends_brivet_unless_ignored)
{
	proc c = start({"1000", "-1"}, GetParam().prepare);
	close(c.err);
	c.err = -1;
	// Long enough for hundreds of failed writes, even on a busy machine.
	const bool ended = wait_exit(c, 1000);
	EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == GetParam().ended_by)
	    << (ended ? "ended with " : "still running after 1 s: ") << describe_status(c.status);
}

INSTANTIATE_TEST_SUITE_P(dispositions, broken_pipe,
			 testing::Values(pipe_case{"default", default_sigpipe, SIGPIPE},
					 pipe_case{"ignored", ignore_sigpipe, SIGKILL}),
			 [](const testing::TestParamInfo<pipe_case> &p) {
				 return std::string(p.param.name);
			 });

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
	// The parent writes the id at once and closes the pipe as it ends.
	const std::string id = read_fd(parent.out, 10000);
	ASSERT_EQ(id.size(), sizeof brivet.pid) << "no id from the parent";
	memcpy(&brivet.pid, id.data(), sizeof brivet.pid);
	std::swap(brivet.err, parent.err);
	const pid_t parent_pid = parent.pid;
	ASSERT_TRUE(wait_exit(parent, 10000)) << "parent still waiting for signals";
	ASSERT_TRUE(WIFEXITED(parent.status) && WEXITSTATUS(parent.status) == 0)
	    << "parent got no signals";

	siginfo_t info{};
	EXPECT_EQ(wait_signal(300, &info), 0) << "adopter got a signal from " << info.si_pid;
	// Every send since the parent ended has failed, and brivet carries on.
	std::string err = read_fd(brivet.err, 5000, 5);
	ASSERT_GE(std::count(err.begin(), err.end(), '\n'), 5)
	    << "stderr: " << printable(err.substr(0, 200));
	err.erase(err.rfind('\n') + 1);
	EXPECT_TRUE(all_lines_are(err, failure_line(parent_pid, SIGUSR1, ESRCH)));
	EXPECT_TRUE(alive(brivet)) << "brivet was not adopted, or ended";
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

			proc reuser;
			std::string taken = reuse_id(parent_pid, reuser);
			if (!taken.empty())
				return taken;
			std::string fault;
			if (!ended_unsignalled(reuser))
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
				fault += "after the reuse, not five lines of " + printable(line) +
					 ": " + printable(later.substr(0, 200));
			return fault;
		});
	}));
}

// Held by a seccomp listener inside pidfd_open, brivet has read its
// parent's id but not yet opened the pidfd; meanwhile the parent ends and
// a new process takes its id, so the pidfd names the newcomer. brivet must
// see that it was adopted, and send to neither.
TEST_F(process, parent_id_reused_during_pidfd_open_receives_nothing)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		if (unshare(CLONE_NEWPID) != 0)
			return std::string("SKIP: no new PID namespace: ") + strerror(errno);
		// This child is the namespace's init, and adopts brivet.
		return in_child([]() -> std::string {
			const int listener = hold(SYS_pidfd_open);
			if (listener < 0)
				return std::string("SKIP: no seccomp listener: ") + strerror(errno);
			// What is left when this returns ends with the namespace.
			int err_pipe[2];
			if (pipe2(err_pipe, O_CLOEXEC) != 0)
				return "pipe failed";
			proc parent{fork(), -1, -1};
			if (parent.pid == 0) {
				const proc c = start({"1000", "10"}, nullptr, err_pipe[1]);
				sleep(10);
				_exit(1);
			}
			close(err_pipe[1]);
			const pid_t parent_pid = parent.pid;
			struct seccomp_notif call {};
			if (!wait_held(listener, 5000, &call))
				return "brivet never called pidfd_open";
			if (call.data.args[0] != static_cast<uint64_t>(parent_pid))
				return "pidfd_open of " + std::to_string(call.data.args[0]) +
				       ", not of the parent " + std::to_string(parent_pid);
			end(parent);

			proc reuser;
			std::string taken = reuse_id(parent_pid, reuser);
			if (!taken.empty())
				return taken;
			if (!release(listener, call.id))
				return std::string("release: ") + strerror(errno);

			std::string fault;
			if (!ended_unsignalled(reuser))
				fault += "the process with the parent's id was signalled; ";
			const std::string err = read_fd(err_pipe[0], 5000, 5);
			siginfo_t info{};
			if (wait_signal(0, &info) != 0)
				fault +=
				    "init was signalled by " + std::to_string(info.si_pid) + "; ";
			const std::string line = failure_line(parent_pid, SIGUSR1, ESRCH);
			if (!all_lines_are(err, line) ||
			    std::count(err.begin(), err.end(), '\n') < 5)
				fault += "not five lines of " + printable(line) + ": " +
					 printable(err.substr(0, 200));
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
			// Its end, however it comes, ends the namespace.
			prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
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
			fault += "stderr: " + printable(err.substr(0, 200));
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
