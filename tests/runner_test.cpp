// SPDX-License-Identifier: ISC
// Drives brivet-run from a real parent, this test process, with the
// fixture command (fixtures/command.cpp) as the program under test.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string usage_text =
    "usage: brivet-run [-n] usecs signal command [argument ...]\n"
    "usecs -- microseconds between signals (range 10 to 1000000)\n"
    "signal -- number or name of the signal to send: 10, USR1, SIGRTMIN+3\n"
    "-n -- start brivet at once, without waiting for the command to catch it\n";

const std::string fixture = FIXTURE_PATH;
const std::string usr1 = std::to_string(SIGUSR1);

using argv_list = std::vector<std::string>;

// The fixture command with these steps.
argv_list command(const argv_list &steps)
{
	argv_list argv{fixture};
	argv.insert(argv.end(), steps.begin(), steps.end());
	return argv;
}

argv_list operator+(argv_list a, const argv_list &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

proc run(const argv_list &args, const std::string &path = RUNNER_PATH)
{
	return start_program(path, argv_list{"brivet-run"} + args);
}

struct outcome {
	pid_t pid = -1;
	bool ended = false;
	int status = 0;
	std::string out;
	std::string err;
};

// Reads each of p's streams to end of file, then waits for its end; past
// timeout_ms for each step it is killed.
outcome finish(proc &p, int timeout_ms = 8000)
{
	outcome o;
	o.pid = p.pid;
	o.out = read_fd(p.out, timeout_ms);
	o.err = read_fd(p.err, timeout_ms);
	o.ended = wait_exit(p, timeout_ms);
	o.status = p.status;
	return o;
}

outcome run_to_end(const argv_list &args, const std::string &path = RUNNER_PATH)
{
	proc p = run(args, path);
	return finish(p);
}

const std::string from_child = "caught signal " + usr1 + " from my child\n";

// brivet is this build's unless a test says otherwise. This process is a
// subreaper, so whatever outlives a command comes back to it and is ended
// with the test, even when brivet-run fails to end it.
class runner : public testing::Test {
      protected:
	env_guard brivet{"BRIVET", BRIVET_PATH};
	subreaper_guard reaper;
};

// SIGUSR1 ends a process that has no handler: a first signal before the
// handler is in place would end the command at once.
TEST_F(runner, handler_installed_late_for_a_fatal_signal_is_waited_for)
{
	const outcome o =
	    run_to_end(argv_list{"1000", "USR1"} +
		       command({"pid", "sleep=300", "catch=" + usr1, "await=5", "report"}));
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 0");
	// The command keeps brivet-run's process id, and brivet is its child.
	EXPECT_EQ(o.out, "pid " + std::to_string(o.pid) + "\n" + from_child);
	EXPECT_EQ(o.err, "");
}

struct ending {
	const char *name;
	// cppcheck-suppress unusedStructMember ; read through GetParam(), unseen by cppcheck
	argv_list args;
	// cppcheck-suppress unusedStructMember ; read through GetParam(), unseen by cppcheck
	int adopted; // processes this subreaper inherits once the command ends
};

void PrintTo(const ending &e, std::ostream *os)
{
	*os << e.name;
}

class leaves_nothing : public runner, public testing::WithParamInterface<ending> {};

// Whatever outlives the command comes to this process, the subreaper; all
// of it must have ended within a bound of the command's end.
TEST_P(leaves_nothing, once_the_command_ends)
{
	proc p = run(GetParam().args);
	ASSERT_TRUE(wait_exit(p, 8000)) << "the command did not end";
	int adopted = 0;
	std::vector<pid_t> left = children_of_self();
	const int64_t deadline = now_usecs() + 2000000;
	while (!left.empty() && now_usecs() < deadline) {
		int status = 0;
		const pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid > 0) {
			adopted++;
			EXPECT_TRUE(WIFSIGNALED(status) || WIFEXITED(status)) << status;
		} else {
			usleep(1000);
		}
		left = children_of_self();
	}
	EXPECT_TRUE(left.empty()) << left.size() << " still running 2 s after the command ended";
	EXPECT_EQ(adopted, GetParam().adopted);
}

INSTANTIATE_TEST_SUITE_P(
    cases, leaves_nothing,
    testing::Values(ending{"brivet_signalling",
			   argv_list{"1000", "USR1"} + command({"catch=10", "await=3"}), 1},
		    ending{"still_waiting", argv_list{"1000", "USR1"} + command({"sleep=100"}), 1},
		    // brivet-run ends and reaps its own child before it exits.
		    ending{"exec_failed", {"1000", "USR1", "/nonexistent/command"}, 0}),
    [](const testing::TestParamInfo<ending> &p) { return std::string(p.param.name); });

// brivet holds none of the command's streams but standard error, and that
// only while the command lives: a reader gets end of file as it ends.
TEST_F(runner, reader_gets_end_of_file_as_the_command_ends)
{
	// With brivet signalling, and with the child still waiting for a handler.
	const argv_list tails[] = {{"catch=10", "await=3"}, {"sleep=100"}};
	for (const argv_list &tail : tails) {
		const int64_t started = now_usecs();
		const outcome o =
		    run_to_end(argv_list{"1000", "USR1"} +
			       command(argv_list{"out=to stdout", "err=to stderr"} + tail));
		const int64_t took = now_usecs() - started;
		EXPECT_EQ(o.out, "to stdout\n") << tail[0];
		EXPECT_EQ(o.err, "to stderr\n") << tail[0];
		EXPECT_LT(took, 3000000) << tail[0] << ": end of file came late";
		EXPECT_EQ(describe_status(o.status), "exit 0") << tail[0];
	}
}

// A command that closes a stream it was given, standard output or another
// pipe it inherited, leaves it to its reader alone: brivet holds neither.
TEST_F(runner, brivet_holds_no_stream_the_command_closes)
{
	int inherited[2];
	ASSERT_EQ(pipe(inherited), 0); // without O_CLOEXEC: brivet-run inherits the write end
	proc p = run(argv_list{"1000", "USR1"} +
		     command({"catch=10", "await=2", "close=1",
			      "close=" + std::to_string(inherited[1]), "sleep=2000"}));
	close(inherited[1]);
	const int64_t started = now_usecs();
	EXPECT_EQ(read_fd(p.out, 5000), "");
	EXPECT_EQ(read_fd(inherited[0], 5000), "");
	close(inherited[0]);
	EXPECT_LT(now_usecs() - started, 1500000) << "end of file waited for the command's end";
	EXPECT_TRUE(alive(p));
	const outcome o = finish(p);
	EXPECT_EQ(describe_status(o.status), "exit 0");
}

TEST_F(runner, exit_status_is_the_commands)
{
	const struct {
		argv_list steps;
		const char *status;
	} table[] = {
	    {{"catch=10", "await=2", "exit=3"}, "exit 3"},
	    {{"catch=10", "await=2", "raise=15"}, "signal TERM"},
	    {{"exit=0"}, "exit 0"},
	    {{"exit=125"}, "exit 125"},
	};
	for (const auto &c : table) {
		const outcome o = run_to_end(argv_list{"1000", "USR1"} + command(c.steps));
		ASSERT_TRUE(o.ended);
		EXPECT_EQ(describe_status(o.status), c.status) << c.steps.back();
		EXPECT_EQ(o.err, "") << c.steps.back();
	}
}

// Its members are read through GetParam(), which cppcheck does not see.
struct failure {
	const char *name;
	// cppcheck-suppress unusedStructMember
	argv_list args;
	// cppcheck-suppress unusedStructMember
	const char *brivet; // BRIVET for the run
	// cppcheck-suppress unusedStructMember
	int status;
	// cppcheck-suppress unusedStructMember
	std::string err;
};

void PrintTo(const failure &f, std::ostream *os)
{
	*os << f.name;
}

class fails : public runner, public testing::WithParamInterface<failure> {};

// Each failure is one line naming the cause, with the usage text after a
// wrong command line, and the command never runs.
TEST_P(fails, with_its_status_and_line)
{
	const env_guard brivet_for_run{"BRIVET", GetParam().brivet};
	const outcome o = run_to_end(GetParam().args);
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit " + std::to_string(GetParam().status));
	EXPECT_EQ(o.err, GetParam().err);
	EXPECT_EQ(o.out, "");
}

const argv_list ran = command({"out=ran"});

INSTANTIATE_TEST_SUITE_P(
    table, fails,
    testing::Values(
	failure{"not_found",
		{"1000", "USR1", "no-such-command-here"},
		BRIVET_PATH,
		127,
		"brivet-run: 'no-such-command-here': No such file or directory\n"},
	failure{"not_runnable",
		{"1000", "USR1", "/"},
		BRIVET_PATH,
		126,
		"brivet-run: '/': Permission denied\n"},
	failure{"brivet_missing", argv_list{"1000", "USR1"} + ran, "/nonexistent/brivet", 125,
		"brivet-run: '/nonexistent/brivet': No such file or directory\n"},
	failure{"brivet_a_directory", argv_list{"1000", "USR1"} + ran, "/", 125,
		"brivet-run: '/': Permission denied\n"},
	failure{"usecs_too_small", argv_list{"9", "USR1"} + ran, BRIVET_PATH, 125,
		"brivet-run: '9': usecs must be 10 to 1000000\n" + usage_text},
	failure{"usecs_too_large", argv_list{"1000001", "USR1"} + ran, BRIVET_PATH, 125,
		"brivet-run: '1000001': usecs must be 10 to 1000000\n" + usage_text},
	failure{"usecs_out_of_range", argv_list{"4294967306", "USR1"} + ran, BRIVET_PATH, 125,
		"brivet-run: '4294967306': usecs must be 10 to 1000000\n" + usage_text},
	failure{"unknown_name", argv_list{"1000", "USR3"} + ran, BRIVET_PATH, 125,
		"brivet-run: 'USR3': no such signal\n" + usage_text},
	failure{"signal_zero", argv_list{"1000", "0"} + ran, BRIVET_PATH, 125,
		"brivet-run: '0': no such signal\n" + usage_text},
	failure{"minus_one", argv_list{"1000", "-1"} + ran, BRIVET_PATH, 125,
		"brivet-run: '-1': no such signal\n" + usage_text},
	// Before the first operand, a leading minus makes an option; "--" ends them.
	failure{"negative_usecs", argv_list{"-100", "USR1"} + ran, BRIVET_PATH, 125,
		"brivet-run: '-100': unknown option\n" + usage_text},
	failure{"negative_usecs_after_dashes", argv_list{"--", "-100", "USR1"} + ran, BRIVET_PATH,
		125, "brivet-run: '-100': usecs must be 10 to 1000000\n" + usage_text},
	failure{"past_rtmax", argv_list{"1000", "RTMAX+1"} + ran, BRIVET_PATH, 125,
		"brivet-run: 'RTMAX+1': no such signal\n" + usage_text},
	failure{"kill_without_n", argv_list{"1000", "KILL"} + ran, BRIVET_PATH, 125,
		"brivet-run: 'KILL': cannot be caught; -n sends it without waiting\n" + usage_text},
	failure{"stop_without_n", argv_list{"1000", "sigstop"} + ran, BRIVET_PATH, 125,
		"brivet-run: 'sigstop': cannot be caught; -n sends it without waiting\n" +
		    usage_text},
	failure{"unknown_option", argv_list{"-x", "1000", "USR1"} + ran, BRIVET_PATH, 125,
		"brivet-run: '-x': unknown option\n" + usage_text},
	failure{"no_command",
		{"1000", "USR1"},
		BRIVET_PATH,
		125,
		"brivet-run: command is missing\n" + usage_text},
	failure{"no_arguments",
		{},
		BRIVET_PATH,
		125,
		"brivet-run: usecs, signal and command are missing\n" + usage_text}),
    [](const testing::TestParamInfo<failure> &p) { return std::string(p.param.name); });

// Without BRIVET: the brivet beside brivet-run, as the build and an install
// put it; else the first on PATH; else a failure before the command runs.
TEST_F(runner, finds_brivet_beside_itself_then_on_path)
{
	const env_guard no_brivet{"BRIVET", nullptr};
	const argv_list args =
	    argv_list{"1000", "USR1"} + command({"catch=10", "await=2", "report"});
	{
		const env_guard path{"PATH", "/nonexistent"};
		const outcome beside = run_to_end(args);
		EXPECT_EQ(describe_status(beside.status), "exit 0") << beside.err;
		EXPECT_EQ(beside.out, from_child);
	}

	const temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string copy = dir.path + "/brivet-run";
	std::error_code error;
	ASSERT_TRUE(std::filesystem::copy_file(RUNNER_PATH, copy, error)) << error.message();
	{
		const env_guard path{"PATH",
				     std::filesystem::path(BRIVET_PATH).parent_path().c_str()};
		const outcome on_path = run_to_end(args, copy);
		EXPECT_EQ(describe_status(on_path.status), "exit 0") << on_path.err;
		EXPECT_EQ(on_path.out, from_child);
	}
	{
		const env_guard path{"PATH", "/nonexistent"};
		const outcome nowhere = run_to_end(args, copy);
		EXPECT_EQ(describe_status(nowhere.status), "exit 125");
		EXPECT_EQ(nowhere.err,
			  "brivet-run: 'brivet': not found beside this program, nor on "
			  "PATH, and BRIVET is not set\n");
		EXPECT_EQ(nowhere.out, "");
	}
}

// Names in either case, with or without SIG, numbers, and the real-time
// forms reach the command as one and the same signal.
TEST_F(runner, names_and_numbers_give_the_same_signal)
{
	const int rt3 = SIGRTMIN + 3;
	const struct {
		std::string spelling;
		int signal;
	} table[] = {
	    {"USR1", SIGUSR1},
	    {"sigusr1", SIGUSR1},
	    {usr1, SIGUSR1},
	    {"RTMIN+3", rt3},
	    {"rtmax-" + std::to_string(SIGRTMAX - rt3), rt3},
	    {std::to_string(rt3), rt3},
	};
	for (const auto &c : table) {
		const std::string number = std::to_string(c.signal);
		const outcome o = run_to_end(argv_list{"1000", c.spelling} +
					     command({"catch=" + number, "await=2", "report"}));
		EXPECT_EQ(describe_status(o.status), "exit 0") << c.spelling;
		EXPECT_EQ(o.out, "caught signal " + number + " from my child\n") << c.spelling;
	}
}

// A command that never catches the signal is never signalled, and after a
// second one line says why; a handler that comes later still starts brivet.
TEST_F(runner, warns_once_when_the_command_does_not_catch_the_signal)
{
	const std::string waiting = "brivet-run: '" + fixture + "' ";
	const struct {
		argv_list steps;
		std::string err;
		std::string out;
	} table[] = {
	    {{"catch=2", "catch=15", "sleep=1300"},
	     waiting + "does not catch SIGUSR1 (it catches SIGINT SIGTERM); still waiting\n",
	     ""},
	    {{"sleep=1300"},
	     waiting + "does not catch SIGUSR1 (it catches no signal); still waiting\n",
	     ""},
	    {{"ignore=10", "sleep=1300"}, waiting + "ignores SIGUSR1; still waiting\n", ""},
	    {{"block=10", "sleep=1300"},
	     waiting + "blocks SIGUSR1 and does not catch it (with sigwait or signalfd, use "
		       "-n); still waiting\n",
	     ""},
	    {{"sleep=1300", "catch=10", "await=2", "report"},
	     waiting + "does not catch SIGUSR1 (it catches no signal); still waiting\n",
	     from_child},
	};
	// Each takes over a second, so they run side by side.
	std::vector<proc> runs;
	for (const auto &c : table)
		runs.push_back(run(argv_list{"1000", "USR1"} + command(c.steps)));
	for (size_t i = 0; i < runs.size(); i++) {
		const outcome o = finish(runs[i]);
		EXPECT_EQ(describe_status(o.status), "exit 0") << table[i].steps[0];
		EXPECT_EQ(o.err, table[i].err) << table[i].steps[0];
		EXPECT_EQ(o.out, table[i].out) << table[i].steps[0];
	}
}

// -n starts brivet without waiting: for a command that takes a blocked
// signal with sigwait, and for one that cannot be caught at all.
TEST_F(runner, dash_n_starts_at_once)
{
	const outcome taken =
	    run_to_end(argv_list{"-n", "1000", "USR1"} + command({"block=10", "take=3", "report"}));
	EXPECT_EQ(describe_status(taken.status), "exit 0");
	EXPECT_EQ(taken.out, from_child);
	EXPECT_EQ(taken.err, "");

	const outcome killed =
	    run_to_end(argv_list{"-n", "1000", "KILL"} + command({"sleep=3000"}));
	EXPECT_EQ(describe_status(killed.status), "signal KILL");
}

// Options stop at the first operand and at "--": the command's own are
// passed to it.
TEST_F(runner, options_end_at_the_first_operand)
{
	const outcome o =
	    run_to_end(argv_list{"-n", "--", "1000", "URG"} + command({"echo", "-n", "--", "-x"}));
	EXPECT_EQ(describe_status(o.status), "exit 0");
	EXPECT_EQ(o.out, "-n -- -x\n");
	EXPECT_EQ(o.err, "");
}

} // namespace
