// SPDX-License-Identifier: ISC
// Drives brivet-run from a real parent, this test process, with the
// fixture command (fixtures/command.cpp) as the program under test.
#include "harness.h"
#include "json_file.h"

#include "signals.h"
#include "system.h"
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// What follows the cause of every usage error, and nothing after it.
const std::string try_help = "Try 'brivet-run --help' for more information.\n";

const std::string usecs_forms = "usecs must be a whole number from 10us to 1s, with no unit "
				"(microseconds) or us, ms or s: 100, 100us, 10ms, 1s\n";

const std::string fixture = FIXTURE_PATH;
const std::string usr1 = std::to_string(SIGUSR1);

// The fixture command with these steps.
argv_list command(const argv_list &steps)
{
	argv_list argv{fixture};
	argv.insert(argv.end(), steps.begin(), steps.end());
	return argv;
}

proc run(const argv_list &args, const std::string &path = RUNNER_PATH)
{
	return start_program(path, argv_list{"brivet-run"} + args);
}

// The fixture's own waits give up after 3 s, so a run still going 5 s
// after its start has gone wrong, and is killed.
constexpr int run_bound_ms = 5000;

outcome run_to_end(const argv_list &args, const std::string &path = RUNNER_PATH)
{
	proc p = run(args, path);
	return finish(p, run_bound_ms);
}

// The signalling child is the command's sibling under this subreaper, or
// under brivet-run -s: never its child.
const std::string from_child = "caught signal " + usr1 + " from my sibling\n";

// This process is a subreaper, so whatever outlives a command comes back
// to it and is ended with the test, even when brivet-run fails to end it.
class runner : public testing::Test {
      protected:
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
	// The command keeps brivet-run's process id, and the signals come from
	// its sibling.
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
		    // The signalling child, told of the failure, ends unheard.
		    ending{"exec_failed", {"1000", "USR1", "/nonexistent/command"}, 1}),
    [](const testing::TestParamInfo<ending> &p) { return std::string(p.param.name); });

// The child holds none of the command's streams but standard error, and
// that only while the command lives: a reader gets end of file as it ends.
TEST_F(runner, reader_gets_end_of_file_as_the_command_ends)
{
	// Signalling, and still waiting for a handler.
	const argv_list tails[] = {{"catch=10", "await=3"}, {"sleep=100"}};
	const std::string lines[] = {"", "brivet-run: sent no signal: '" + fixture + "' ran "};
	for (size_t i = 0; i < 2; i++) {
		proc p = run(argv_list{"1000", "USR1"} +
			     command(argv_list{"err=to stderr"} + tails[i] + argv_list{"close=1"}));
		// Its standard output closes as the command ends.
		EXPECT_EQ(read_fd(p.out, 4000), "") << tails[i][0];
		const int64_t ended = now_usecs();
		const std::string err = read_fd(p.err, 1000);
		const int64_t took = now_usecs() - ended;
		EXPECT_EQ(err.substr(0, 10), "to stderr\n") << tails[i][0];
		EXPECT_EQ(err.substr(10, lines[i].size()), lines[i]) << tails[i][0] << ": " << err;
		EXPECT_LT(took, 500000) << tails[i][0] << ": end of file came late";
		ASSERT_TRUE(wait_exit(p, 1000)) << tails[i][0];
		EXPECT_EQ(describe_status(p.status), "exit 0") << tails[i][0];
	}
}

int stdin_from = -1;
int at_three = -1;

void give_streams()
{
	if (stdin_from >= 0)
		dup2(stdin_from, STDIN_FILENO);
	if (at_three >= 0)
		dup2(at_three, 3);
}

// A command that closes a stream it was given, standard input or output,
// or another pipe it inherited (at descriptor 3, the first the child could
// keep, and at any other), leaves it to the other end alone: the child
// holds none of them, with -n as without.
TEST_F(runner, child_holds_no_stream_the_command_closes)
{
	const struct sigaction ignore_pipe = {};
	struct sigaction saved {};
	struct sigaction ignore = ignore_pipe;
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ignore, &saved);
	for (const char *option : {"-v", "-n"}) {
		int in[2];
		int three[2];
		int other[2];
		ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
		ASSERT_EQ(pipe2(three, O_CLOEXEC), 0);
		ASSERT_EQ(pipe(other), 0); // without O_CLOEXEC: brivet-run inherits it
		stdin_from = in[0];
		at_three = three[1];
		start_options options;
		options.prepare = give_streams;
		proc p = start_program(
		    RUNNER_PATH,
		    // URG, which does nothing before the handler: with -n a busy
		    // machine's first signal may come before it.
		    argv_list{"brivet-run", option, option[1] == 'n' ? "100ms" : "1000", "URG"} +
			command({"catch=" + std::to_string(SIGURG), "await=2", "close=0", "close=1",
				 "close=3", "close=" + std::to_string(other[1]), "sleep=2000"}),
		    options);
		stdin_from = -1;
		at_three = -1;
		close(in[0]);
		close(three[1]);
		close(other[1]);
		const int64_t started = now_usecs();
		// Each closes well within a second of the start.
		EXPECT_EQ(read_fd(p.out, 1500), "") << option;
		EXPECT_EQ(read_fd(three[0], 500), "") << option;
		EXPECT_EQ(read_fd(other[0], 500), "") << option;
		// The command has closed its standard input by now; a writer
		// gets EPIPE once no reader is left.
		errno = 0;
		EXPECT_EQ(write(in[1], "x", 1), -1) << option;
		EXPECT_EQ(errno, EPIPE) << option;
		EXPECT_LT(now_usecs() - started, 1500000)
		    << option << ": end of file waited for the command's end";
		EXPECT_TRUE(alive(p)) << option;
		for (const int fd : {in[1], three[0], other[0]})
			close(fd);
		const outcome o = finish(p, run_bound_ms);
		EXPECT_EQ(describe_status(o.status), "exit 0") << option;
	}
	sigaction(SIGPIPE, &saved, nullptr);
}

TEST_F(runner, exit_status_is_the_commands)
{
	const struct {
		argv_list steps;
		const char *status;
	} table[] = {
	    {{"catch=10", "await=2", "exit=3"}, "exit 3"},
	    {{"catch=10", "await=2", "raise=15"}, "signal TERM"},
	    {{"catch=10", "await=2", "exit=0"}, "exit 0"},
	    {{"catch=10", "await=2", "exit=125"}, "exit 125"},
	};
	std::vector<argv_list> runs;
	for (const auto &c : table)
		runs.push_back(argv_list{"1000", "USR1"} + command(c.steps));
	const std::vector<outcome> outcomes = run_all(runs, run_bound_ms);
	for (size_t i = 0; i < outcomes.size(); i++) {
		const outcome &o = outcomes[i];
		ASSERT_TRUE(o.ended);
		EXPECT_EQ(describe_status(o.status), table[i].status) << table[i].steps.back();
		EXPECT_EQ(o.err, "") << table[i].steps.back();
	}
}

// Its members are read through GetParam(), which cppcheck does not see.
struct failure {
	const char *name;
	// cppcheck-suppress unusedStructMember
	argv_list args;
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

// Each failure is one line naming the cause, with the line that points to
// --help after a wrong command line, and the command never runs.
TEST_P(fails, with_its_status_and_line)
{
	const outcome o = run_to_end(GetParam().args);
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit " + std::to_string(GetParam().status));
	EXPECT_EQ(o.err, GetParam().err);
	EXPECT_EQ(o.out, "");
}

const argv_list ran = command({"out=ran"});

failure wrong(const char *name, const argv_list &args, const std::string &line)
{
	return failure{name, args, 125, line + try_help};
}

failure wrong_usecs(const char *name, const std::string &usecs)
{
	return wrong(name, argv_list{usecs, "USR1"} + ran,
		     "brivet-run: '" + usecs + "': " + usecs_forms);
}

failure wrong_signal(const char *name, const std::string &signal)
{
	return wrong(name, argv_list{"1000", signal} + ran,
		     "brivet-run: '" + signal + "': no such signal\n");
}

INSTANTIATE_TEST_SUITE_P(
    table, fails,
    testing::Values(
	failure{"not_found",
		{"1000", "USR1", "no-such-command-here"},
		127,
		"brivet-run: 'no-such-command-here': No such file or directory\n"},
	failure{"not_runnable", {"1000", "USR1", "/"}, 126, "brivet-run: '/': Permission denied\n"},
	wrong_usecs("usecs_too_small", "9"), wrong_usecs("usecs_too_large", "1000001"),
	wrong_usecs("usecs_out_of_range", "4294967306"), wrong_usecs("usecs_unit_too_small", "9us"),
	wrong_usecs("usecs_unit_too_large", "2s"), wrong_usecs("usecs_letters", "100x"),
	wrong_usecs("usecs_space", " 100"), wrong_usecs("usecs_plus", "+100"),
	wrong_usecs("usecs_fraction", "1.5ms"), wrong_usecs("usecs_hex", "0x64"),
	wrong_usecs("usecs_unit_alone", "ms"), wrong_usecs("usecs_empty", ""),
	wrong_usecs("usecs_unit_case", "10MS"),
	wrong("negative_usecs_after_dashes", argv_list{"--", "-100", "USR1"} + ran,
	      "brivet-run: '-100': " + usecs_forms),
	wrong_signal("unknown_name", "USR3"), wrong_signal("signal_zero", "0"),
	wrong_signal("minus_one", "-1"), wrong_signal("signal_trailing_text", "10abc"),
	wrong_signal("signal_space", " 10"), wrong_signal("signal_plus", "+10"),
	wrong_signal("past_rtmax", "RTMAX+1"),
	// The C library's own, which its names for real-time signals avoid.
	wrong("signal_kept_by_the_c_library", argv_list{"1000", "32"} + ran,
	      "brivet-run: '32': is kept by the C library for its threads (SIGRTMIN and up are "
	      "free)\n"),
	wrong("signal_kept_by_the_c_library_too", argv_list{"1000", "33"} + ran,
	      "brivet-run: '33': is kept by the C library for its threads (SIGRTMIN and up are "
	      "free)\n"),
	// Before the first operand, a leading minus makes an option.
	wrong("negative_usecs", argv_list{"-100", "USR1"} + ran,
	      "brivet-run: '-100': unknown option\n"),
	wrong("kill_without_n", argv_list{"1000", "KILL"} + ran,
	      "brivet-run: 'KILL': cannot be caught; -n sends it without waiting\n"),
	wrong("stop_with_n", argv_list{"-n", "1000", "sigstop"} + ran,
	      "brivet-run: 'sigstop': a stop-and-continue cycle waits for no handler; drop -n\n"),
	wrong("unknown_option", argv_list{"-x", "1000", "USR1"} + ran,
	      "brivet-run: '-x': unknown option\n"),
	wrong("unknown_option_in_a_group", argv_list{"-nvx", "1000", "USR1"} + ran,
	      "brivet-run: '-x': unknown option\n"),
	wrong("unknown_long_option", argv_list{"--loud", "1000", "USR1"} + ran,
	      "brivet-run: '--loud': unknown option\n"),
	wrong("ambiguous_long_option", argv_list{"--ver", "1000", "USR1"} + ran,
	      "brivet-run: '--ver': ambiguous option (--verbose, --version)\n"),
	wrong("long_option_with_a_value", argv_list{"--stay=1", "1000", "USR1"} + ran,
	      "brivet-run: '--stay': takes no value\n"),
	wrong("json_without_its_file", {"--js"},
	      "brivet-run: '--js': needs a file to write the verdict to\n"),
	wrong("no_command", {"1000", "USR1"}, "brivet-run: command is missing\n"),
	wrong("no_arguments", {}, "brivet-run: usecs, signal and command are missing\n")),
    [](const testing::TestParamInfo<failure> &p) { return std::string(p.param.name); });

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
	    // The first free to use, after those the C library keeps.
	    {"RTMIN", SIGRTMIN},
	    {std::to_string(SIGRTMIN), SIGRTMIN},
	};
	std::vector<argv_list> runs;
	for (const auto &c : table)
		runs.push_back(argv_list{"1000", c.spelling} +
			       command({"catch=" + std::to_string(c.signal), "await=2", "report"}));
	const std::vector<outcome> outcomes = run_all(runs, run_bound_ms);
	for (size_t i = 0; i < outcomes.size(); i++) {
		const std::string number = std::to_string(table[i].signal);
		EXPECT_EQ(describe_status(outcomes[i].status), "exit 0") << table[i].spelling;
		EXPECT_EQ(outcomes[i].out, "caught signal " + number + " from my sibling\n")
		    << table[i].spelling;
	}
}

// A command that never catches the signal is never signalled, and after a
// second one line says why; a handler that comes later still starts brivet.
TEST_F(runner, warns_once_when_the_command_does_not_catch_the_signal)
{
	const std::string waiting = "brivet-run: '" + fixture + "' ";
	const std::string none = "brivet-run: sent no signal: '" + fixture + "' ran ";
	const struct {
		argv_list steps;
		std::string err;
		std::string out;
	} table[] = {
	    {{"catch=2", "catch=15", "sleep=1300"},
	     waiting + "does not catch SIGUSR1 (it catches SIGINT SIGTERM); still waiting\n" + none,
	     ""},
	    {{"sleep=1300"},
	     waiting + "does not catch SIGUSR1 (it catches none); still waiting\n" + none,
	     ""},
	    {{"ignore=10", "sleep=1300"}, waiting + "ignores SIGUSR1; still waiting\n" + none, ""},
	    {{"block=10", "sleep=1300"},
	     waiting +
		 "blocks SIGUSR1 and does not catch it (with sigwait or signalfd, use "
		 "-n); still waiting\n" +
		 none,
	     ""},
	    {{"sleep=1300", "catch=10", "await=2", "report"},
	     waiting + "does not catch SIGUSR1 (it catches none); still waiting\n" + waiting +
		 "catches SIGUSR1 now; signalling it every 1000 us\n",
	     from_child},
	};
	// Each takes over a second, so they run side by side.
	std::vector<argv_list> runs;
	for (const auto &c : table)
		runs.push_back(argv_list{"1000", "USR1"} + command(c.steps));
	const std::vector<outcome> outcomes = run_all(runs, run_bound_ms);
	for (size_t i = 0; i < outcomes.size(); i++) {
		const outcome &o = outcomes[i];
		EXPECT_EQ(describe_status(o.status), "exit 0") << table[i].steps[0];
		EXPECT_EQ(o.err.substr(0, table[i].err.size()), table[i].err) << table[i].steps[0];
		EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
		EXPECT_EQ(o.out, table[i].out) << table[i].steps[0];
	}
}

// -n starts brivet without waiting: for a command that takes a blocked
// signal with sigwait, and for one that cannot be caught at all.
TEST_F(runner, dash_n_starts_at_once)
{
	// Blocked from before brivet-run's exec, so that it is blocked in the
	// fixture from its own (as the block step keeps it): on a busy
	// machine the first signal, one interval after the exec, may come
	// before any step has run.
	start_options blocking;
	blocking.prepare = [] {
		sigset_t blocked;
		sigemptyset(&blocked);
		sigaddset(&blocked, SIGUSR1);
		sigprocmask(SIG_BLOCK, &blocked, nullptr);
	};
	proc p = start_program(RUNNER_PATH,
			       argv_list{"brivet-run", "-n", "100ms", "USR1"} +
				   command({"block=10", "take=3", "report"}),
			       blocking);
	const outcome taken = finish(p, run_bound_ms);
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
	    run_to_end(argv_list{"-n", "--", "1000", "URG"} +
		       command({"echo", "-l", "--verbose", "-n", "--", "-x", "--help"}));
	EXPECT_EQ(describe_status(o.status), "exit 0");
	EXPECT_EQ(o.out, "-l --verbose -n -- -x --help\n");
	// With -n a signal may or may not come before echo is done.
	EXPECT_EQ(o.err.find("brivet-run: '"), std::string::npos) << o.err;
}

// What a run ends with: nothing when it was a real test, one line when it
// tested little or nothing, a summary with -v (whose start the manual
// gives); the verdict says which kind, and the counts behind it.
TEST_F(runner, says_what_the_run_tested)
{
	const std::string name = "'" + fixture + "'";
	const struct {
		const char *what;
		argv_list args;
		std::string begins; // "" for no line at all
		const char *reason; // untested_reason; nullptr for a run that tested
		int seen;           // handler_seen: 0, 1, or -1 for either
		int64_t sent;       // -1 for any number
		int64_t checks;     // -1 for any number
	} table[] = {
	    {"real test", argv_list{"1000", "USR1"} + command({"catch=10", "await=20"}), "",
	     nullptr, 1, -1, -1},
	    {"ended before catching", argv_list{"1000", "URG"} + command({"sleep=200"}),
	     "brivet-run: ", "no_signal", 0, 0, -1},
	    {"blocked all along",
	     argv_list{"1000", "USR1"} + command({"catch=10", "block=10", "sleep=300"}),
	     "brivet-run: ", "blocked", 1, -1, -1},
	    // Taken by a thread that does not block it: tested.
	    {"blocked in main only",
	     argv_list{"1000", "USR1"} + command({"catch=10", "thread", "block=10", "sleep=300"}),
	     "", nullptr, 1, -1, -1},
	    {"summary", argv_list{"-v", "1000", "USR1"} + command({"catch=10", "await=20"}),
	     "brivet-run: sent ", nullptr, 1, -1, -1},
	    {"summary of a short run",
	     argv_list{"-v", "100ms", "USR1"} + command({"catch=10", "await=2"}),
	     "brivet-run: sent 2 SIGUSR1 to " + name + " in 0.", nullptr, 1, 2, 2},
	};
	std::vector<argv_list> runs;
	for (const auto &c : table)
		runs.push_back(c.args);
	// As given, for the line; and again with --json, for the kind.
	const std::vector<outcome> plain = run_all(runs, run_bound_ms);
	temp_dir dir;
	std::vector<nlohmann::json> verdicts;
	const std::vector<outcome> judged = run_judged(runs, dir, &verdicts, run_bound_ms);
	for (size_t i = 0; i < runs.size(); i++) {
		const outcome &o = plain[i];
		nlohmann::json &j = verdicts[i];
		const auto &c = table[i];
		SCOPED_TRACE(c.what);
		EXPECT_EQ(describe_status(o.status), "exit 0");
		EXPECT_EQ(describe_status(judged[i].status), "exit 0");
		ASSERT_TRUE(j.is_object()) << judged[i].err;
		EXPECT_EQ(j["tested"], c.reason == nullptr) << j;
		EXPECT_EQ(j["untested_reason"],
			  c.reason == nullptr ? nlohmann::json() : nlohmann::json(c.reason))
		    << j;
		if (c.seen >= 0) {
			EXPECT_EQ(j["handler_seen"], c.seen == 1) << j;
		}
		if (c.sent >= 0) {
			EXPECT_EQ(j["sent"], c.sent) << j;
		}
		if (c.checks >= 0) {
			EXPECT_EQ(j["checks"], c.checks) << j;
		}
		if (c.begins.empty()) {
			EXPECT_EQ(o.err, "");
			continue;
		}
		// One line, which names the command.
		EXPECT_EQ(o.err.substr(0, c.begins.size()), c.begins) << o.err;
		EXPECT_NE(o.err.find(name), std::string::npos) << o.err;
		EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
	}
}

// The checks are a sample, at most one a millisecond however often the
// signal goes; with -n a blocked signal is how the command takes it, so
// only one still pending counts, and a command that takes each in time
// was tested.
TEST_F(runner, checks_are_a_sample_and_with_n_only_pending_counts)
{
	temp_dir dir;
	const std::string sample = dir.path + "/sample.json";
	const std::string taken = dir.path + "/taken.json";
	const std::vector<outcome> o = run_all(
	    {argv_list{"--json", sample, "100", "USR1"} + command({"catch=10", "sleep=300"}),
	     argv_list{"-ns", "--json", taken, "10ms", "URG"} + command({"block=23", "sigfd=30"})},
	    run_bound_ms);
	EXPECT_EQ(describe_status(o[0].status), "exit 0") << o[0].err;
	nlohmann::json j = json_file(sample);
	ASSERT_TRUE(j.is_object()) << o[0].err;
	const int64_t checks = j["checks"];
	EXPECT_GT(j["sent"].get<int64_t>(), checks) << j;
	EXPECT_GE(checks, 10) << j;
	EXPECT_LE(checks, j["ran_usecs"].get<int64_t>() / 1000 + 2) << j;

	EXPECT_EQ(describe_status(o[1].status), "exit 0") << o[1].err;
	nlohmann::json n = json_file(taken);
	ASSERT_TRUE(n.is_object()) << o[1].err;
	EXPECT_GT(n["checks"].get<int64_t>(), 0) << n;
	EXPECT_LT(n["blocked"].get<int64_t>() * 2, n["checks"].get<int64_t>()) << n;
	EXPECT_EQ(n["tested"], true) << n;
}

// -s: brivet-run stays the parent, so its status can say that a run that
// succeeded tested nothing; otherwise the status is the command's. An
// untested run says so in a line, and the verdict says why.
TEST_F(runner, dash_s_holds_an_untested_run_to_125)
{
	const struct {
		argv_list steps;
		const char *status;
		const char *reason; // untested_reason; nullptr for a run that tested
	} table[] = {
	    {{"catch=10", "await=3"}, "exit 0", nullptr},
	    {{"exit=0"}, "exit 125", "no_signal"},
	    {{"catch=10", "block=10", "sleep=200"}, "exit 125", "blocked"},
	    {{"exit=3"}, "exit 3", "no_signal"},
	    {{"catch=10", "await=2", "raise=15"}, "signal TERM", nullptr},
	};
	temp_dir dir;
	std::vector<argv_list> runs;
	for (size_t i = 0; i < std::size(table); i++)
		runs.push_back(
		    argv_list{"-s", "--json", dir.path + "/" + std::to_string(i), "1000", "USR1"} +
		    command(table[i].steps));
	const std::vector<outcome> outcomes = run_all(runs, run_bound_ms);
	for (size_t i = 0; i < outcomes.size(); i++) {
		const auto &c = table[i];
		const outcome &o = outcomes[i];
		SCOPED_TRACE(c.steps[0]);
		EXPECT_EQ(describe_status(o.status), c.status);
		nlohmann::json j = json_file(dir.path + "/" + std::to_string(i));
		EXPECT_EQ(j["tested"], c.reason == nullptr) << j;
		EXPECT_EQ(j["untested_reason"],
			  c.reason == nullptr ? nlohmann::json() : nlohmann::json(c.reason))
		    << j;
		// A line for an untested run alone.
		if (c.reason == nullptr) {
			EXPECT_EQ(o.err, "");
		} else {
			EXPECT_EQ(o.err.rfind("brivet-run: ", 0), 0U) << o.err;
			EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
		}
	}
}

// -s forwards what it is sent to the command, and ignores the terminal's
// SIGINT, which reaches the command through the group.
TEST_F(runner, dash_s_forwards_signals_to_the_command)
{
	proc p =
	    run(argv_list{"-s", "1000", "USR1"} + command({"catch=10", "catch=12", "await=1", "pid",
							   "await=1000", "report", "exit=4"}));
	const std::string line = read_fd(p.out, 5000, 1);
	ASSERT_EQ(line.substr(0, 4), "pid ") << line;
	EXPECT_NE(line, "pid " + std::to_string(p.pid) + "\n");
	kill(p.pid, SIGINT); // ignored, else it would end brivet-run
	// Not SIGTERM, after which the signals would stop within the second
	// that await=1000 needs.
	kill(p.pid, SIGUSR2);
	const outcome o = finish(p, run_bound_ms);
	EXPECT_EQ(describe_status(o.status), "exit 4") << o.err;
	// The fixture counts signals from others than its first sender, the
	// signalling child: the SIGUSR2, from brivet-run, and no SIGINT.
	EXPECT_NE(o.out.find(", and 1 from others\n"), std::string::npos) << o.out;
}

// A signal mask of /proc/PID/status (SigIgn:, SigBlk:, ...); 0 when gone.
uint64_t status_mask(pid_t pid, const std::string &field)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(in, line);)
		if (line.rfind(field, 0) == 0)
			return std::stoull(line.substr(field.size()), nullptr, 16);
	return 0;
}

// Between the command's fork and the moment brivet-run -s ignores them, a
// terminal's SIGINT or SIGQUIT must wait, not end brivet-run, and the
// command must start with neither ignored nor blocked. brivet-run is held
// in that window, at its pidfd on the command, while they are sent. The
// command waits meanwhile for its signalling child: a signal it sent its
// own group while the child was being forked would reach the child
// without its sender, and pass for a shutdown from outside.
TEST_F(runner, dash_s_outlives_sigint_sent_as_the_command_starts)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		const int listener = hold(SYS_pidfd_open);
		if (listener < 0)
			return std::string("SKIP: no seccomp listener: ") + strerror(errno);
		proc p = run(argv_list{"-s", "1000", "USR1"} +
			     command({"pid", "catch=10", "await=3", "exit=4"}));
		struct seccomp_notif call {};
		if (!wait_held(listener, 5000, &call) || static_cast<pid_t>(call.pid) != p.pid)
			return "brivet-run never opened a pidfd on its command";
		std::string fault;
		kill(p.pid, SIGINT);
		kill(p.pid, SIGQUIT);
		if (const std::string early = read_fd(p.out, 200, 1); !early.empty())
			fault += "the command ran before its signalling child: " + early + " ";
		release(listener, call.id);
		while (wait_held(listener, 50, &call))
			release(listener, call.id);
		const std::string line = read_fd(p.out, 5000, 1);
		if (line.rfind("pid ", 0) != 0)
			return fault + "the command said " + line;
		const pid_t command_pid = std::stoi(line.substr(4));
		const uint64_t terminal = 1U << (SIGINT - 1) | 1U << (SIGQUIT - 1);
		for (const char *field : {"SigIgn:", "SigBlk:"})
			if ((status_mask(command_pid, field) & terminal) != 0)
				fault +=
				    std::string("the command started with SIGINT or SIGQUIT in ") +
				    field + " ";
		const outcome o = finish(p, run_bound_ms);
		if (describe_status(o.status) != "exit 4")
			fault += "brivet-run: " + describe_status(o.status) + " " + o.err;
		return fault;
	}));
}

// The ids in /proc/PID/task/PID/children: those of its main thread.
std::vector<pid_t> children_of(pid_t pid)
{
	std::vector<pid_t> found;
	std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
			 "/children");
	for (pid_t child = 0; in >> child;)
		found.push_back(child);
	return found;
}

// Without pidfds, -s keeps the command's id its own by leaving it
// unreaped, and the signalling child goes by that parent. When the parent
// dies, even with the channel that says the command ended still held open
// elsewhere, the child must stop at once: whoever reaps the command now
// may see its id reused.
TEST_F(runner, child_stops_when_its_parent_dies_without_pidfds)
{
	start_options options;
	options.prepare = [] { refuse(SYS_pidfd_open, ENOSYS); };
	proc p = start_program(RUNNER_PATH,
			       argv_list{"brivet-run", "-s", "1000", "USR1"} +
				   command({"catch=10", "await=2000"}),
			       options);
	std::vector<pid_t> two;
	const int64_t deadline = now_usecs() + 3000000;
	while (two.size() != 2 && now_usecs() < deadline) {
		two = children_of(p.pid);
		usleep(2000);
	}
	ASSERT_EQ(two.size(), 2U) << "no command and signalling child seen";
	// Every descriptor brivet-run holds, taken here too, keeps the
	// end-of-command channel, a socket that /proc/PID/fd cannot open, from
	// closing when brivet-run dies: the child can go by its parent's id
	// alone.
	std::vector<int> held;
	const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
	ASSERT_GE(pidfd, 0) << strerror(errno);
	const std::string fds = "/proc/" + std::to_string(p.pid) + "/fd";
	std::error_code error;
	for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
		const int fd = std::stoi(entry.path().filename().string());
		if (fd <= 2)
			continue;
		const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
		if (copy >= 0)
			held.push_back(copy);
	}
	close(pidfd);
	EXPECT_GE(held.size(), 1U) << "no descriptor of brivet-run taken";
	kill(p.pid, SIGKILL);
	ASSERT_TRUE(wait_exit(p, 2000));
	// Both come back to this subreaper; the child must end by itself.
	std::vector<pid_t> left = two;
	const int64_t bound = now_usecs() + 1000000;
	while (now_usecs() < bound) {
		for (const pid_t pid : two)
			if (waitpid(pid, nullptr, WNOHANG) == pid)
				left.erase(std::find(left.begin(), left.end(), pid));
		if (left.size() == 1)
			break;
		usleep(2000);
	}
	for (const int fd : held)
		close(fd);
	EXPECT_EQ(left.size(), 1U) << "the signalling child still runs 1 s after its parent died";
}

// A signal to the whole process group, as ^C or timeout sends, is for the
// command: its child takes no end from it and signals on through the
// command's shutdown.
TEST_F(runner, group_signals_leave_the_child_signalling)
{
	start_options options;
	options.prepare = [] { setpgid(0, 0); };
	proc p = start_program(RUNNER_PATH,
			       argv_list{"brivet-run", "1000", "USR1"} +
				   command({"catch=10", "catch=1", "catch=2", "catch=3", "catch=15",
					    "await=20", "out=ready", "await=400", "report"}),
			       options);
	ASSERT_EQ(read_fd(p.out, 5000, 1), "ready\n");
	for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
		kill(-p.pid, signal);
	const outcome o = finish(p, run_bound_ms);
	// await=400 needs a few hundred signals more after the group's.
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	EXPECT_NE(o.out.find("caught signal 10 from"), std::string::npos) << o.out;
}

const std::string timeout_path = "/usr/bin/timeout";

// A shutdown that sleeps anew each time a signal cuts the sleep short
// never ends while it is signalled. After a TERM from outside the signals
// go on for a second, then stop, and timeout's run ends by the command's
// own end, long before -k's SIGKILL. Beside the command the child takes
// the TERM that timeout sends the group; with --foreground only
// brivet-run -s gets it, and hands it on.
TEST_F(runner, shutdown_from_outside_is_signalled_for_a_second)
{
	temp_dir dir;
	const std::string json = dir.path + "/v.json";
	const argv_list shutdown = command({"catch=" + std::to_string(SIGURG), "shutdown=200"});
	const std::vector<argv_list> forms = {
	    {"-v", "100", "URG"},
	    {"-av", "100", "URG"},
	    {"--foreground", "-s", "--json", json, "100", "URG"},
	};
	for (const argv_list &form : forms) {
		// timeout's own options first, brivet-run's after.
		argv_list args{"timeout", "--preserve-status", "-k", "5"};
		const bool foreground = form[0] == "--foreground";
		if (foreground)
			args.insert(args.begin() + 1, form[0]);
		args = args + argv_list{"1", RUNNER_PATH};
		args.insert(args.end(), form.begin() + (foreground ? 1 : 0), form.end());
		proc p = start_program(timeout_path, args + shutdown);
		// 1 s to the TERM, 1 s of signals, 0.2 s of sleep: well before -k.
		const outcome o = finish(p, 5500);
		ASSERT_TRUE(o.ended) << form[0] << ": " << o.err;
		EXPECT_EQ(describe_status(o.status), "exit 0") << form[0] << ": " << o.err;
		if (!foreground) {
			EXPECT_NE(
			    o.err.find("; stopped signalling 1 s after SIGTERM from outside\n"),
			    std::string::npos)
			    << o.err;
			continue;
		}
		nlohmann::json j = json_file(json);
		EXPECT_EQ(j["signalling_stopped_by"], "SIGTERM") << j;
		EXPECT_EQ(j["tested"], true) << j;
	}
}

// A TERM that the command sends its own group is no end from outside:
// signalling goes on, however long the command then runs. The command is
// the shell; brivet-run -s, in the group too, hands the shell's TERM on as
// the shell's. (Under timeout, the group's leader, timeout would take the
// TERM and send its own.)
TEST_F(runner, shutdown_from_the_command_itself_is_not_from_outside)
{
	temp_dir dir;
	start_options options;
	options.prepare = [] { setpgid(0, 0); };
	const std::string script = "trap '' TERM; kill -TERM 0; exec " + fixture +
				   " catch=" + std::to_string(SIGURG) + " sleep=1800 count";
	for (const std::string form : {"-s", "-sa"}) {
		const std::string json = dir.path + "/" + form + ".json";
		proc p = run_brivet_run(
		    argv_list{form, "--json", json, "100", "URG", "/bin/sh", "-c", script},
		    options);
		const outcome o = finish(p, run_bound_ms);
		ASSERT_EQ(describe_status(o.status), "exit 0") << form << ": " << o.err;
		nlohmann::json j = json_file(json);
		EXPECT_EQ(j["signalling_stopped_by"], nullptr) << form << ": " << j;
		EXPECT_EQ(j["tested"], true) << j;
	}
}

// The parent-death signal follows the thread that forked, so it comes
// when the command's main thread ends before its others: the signals go
// on until the process ends.
TEST_F(runner, signals_outlast_the_commands_main_thread)
{
	const outcome o =
	    run_to_end(argv_list{"1000", "USR1"} +
		       command({"catch=10", "await=5", "detach", "await=300", "report"}));
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	EXPECT_EQ(o.out, from_child);
	EXPECT_EQ(o.err, "");
}

void block_sigchld()
{
	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, nullptr);
}

void subreaper_with_sigchld_blocked()
{
	block_sigchld();
	prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

// PID 1 of a new PID namespace, with a /proc of its own.
void pid_one_with_sigchld_blocked()
{
	block_sigchld();
	if (mount("proc", "/proc", "proc", 0, nullptr) != 0)
		_exit(120);
}

const argv_list own_children =
    command({"catch=10", "await=3", "children", "reap", "pending=17", "report"});
const std::string only_own = "children 0\nreaped 0\n17 not pending\n" + from_child;

// A command that reaps every child it has, or counts them, finds none that
// it did not make, and starts with no signal pending that it did not have
// (the helper's end sends SIGCHLD, which the mask it inherits blocks here):
// run plainly, with -s, and from a subreaper that execs brivet-run, where
// the signalling child must stay beside the command.
TEST_F(runner, command_has_no_child_it_did_not_make)
{
	const struct {
		const char *what;
		argv_list options;
		void (*prepare)();
	} table[] = {
	    {"plain", {}, block_sigchld},
	    {"-s", {"-s"}, block_sigchld},
	    {"brivet-run a subreaper", {}, subreaper_with_sigchld_blocked},
	};
	std::vector<proc> started;
	for (const auto &c : table) {
		start_options options;
		options.prepare = c.prepare;
		started.push_back(start_program(RUNNER_PATH,
						argv_list{"brivet-run"} + c.options +
						    argv_list{"1000", "USR1"} + own_children,
						options));
	}
	const int64_t deadline = now_usecs() + 5000000;
	for (size_t i = 0; i < started.size(); i++) {
		const outcome o = finish_by(started[i], deadline);
		EXPECT_EQ(describe_status(o.status), "exit 0") << table[i].what << ": " << o.err;
		EXPECT_EQ(o.out, only_own) << table[i].what;
		EXPECT_EQ(o.err, "") << table[i].what;
	}
}

// The same with brivet-run as PID 1 of a PID namespace, a container's entry
// point, which adopts every orphan in it.
TEST_F(runner, command_has_no_child_it_did_not_make_under_pid_one)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
			return std::string("SKIP: no new PID namespace: ") + strerror(errno);
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return std::string("SKIP: mounts not private: ") + strerror(errno);
		start_options options;
		options.prepare = pid_one_with_sigchld_blocked;
		proc p = start_program(
		    RUNNER_PATH, argv_list{"brivet-run", "1000", "USR1"} + own_children, options);
		const outcome o = finish(p, run_bound_ms);
		if (describe_status(o.status) != "exit 0" || o.out != only_own || !o.err.empty())
			return describe_status(o.status) + ": " + o.out + o.err;
		return "";
	}));
}

// Messages are one line each, whatever the command's name holds, and an
// argument of any length is cut with the line still ended.
TEST_F(runner, names_in_messages_are_escaped_and_cut)
{
	const temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string odd = dir.path + "/a\nb\x1b[31mc\\";
	ASSERT_EQ(symlink(fixture.c_str(), odd.c_str()), 0);
	const std::string escaped = dir.path + "/a\\nb\\x1b[31mc\\\\";
	// Long enough that the child sees it run on a busy machine.
	const outcome o = run_to_end({"1000", "URG", odd, "sleep=200"});
	const std::string line = "brivet-run: sent no signal: '" + escaped + "' ran ";
	EXPECT_EQ(o.err.substr(0, line.size()), line) << o.err;
	EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
	EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
	// The program running at the end is named where it is another.
	const outcome env = run_to_end({"1000", "URG", "env", fixture, "sleep=200"});
	const std::string env_line =
	    "brivet-run: sent no signal: 'env' (now 'runner_fixture') ran ";
	EXPECT_EQ(env.err.substr(0, env_line.size()), env_line) << env.err;

	const std::string long_name(9000, 'x');
	const outcome cut = run_to_end({"1000", "USR1", long_name});
	EXPECT_EQ(describe_status(cut.status), "exit 126");
	EXPECT_EQ(cut.err, "brivet-run: '" + std::string(512, 'x') + "...': File name too long\n");
}

// The warning is written with one write, and names every caught signal,
// real-time ones by their kill -l names, SIGRTMAX included.
TEST_F(runner, warning_is_one_write_with_every_caught_signal)
{
	const std::string mid = std::to_string(SIGRTMIN + 15);
	const std::string max = std::to_string(SIGRTMAX);
	start_options options;
	options.err_packets = true;
	proc p = start_program(RUNNER_PATH,
			       argv_list{"brivet-run", "1000", "USR1"} +
				   command({"catch=" + mid, "catch=" + max, "sleep=1200"}),
			       options);
	const std::vector<std::string> writes = read_writes(p.err, 5000, 2);
	ASSERT_FALSE(writes.empty());
	EXPECT_EQ(writes[0],
		  "brivet-run: '" + fixture +
		      "' does not catch SIGUSR1 (it catches SIGRTMIN+15 SIGRTMAX); still "
		      "waiting\n");
	const outcome o = finish(p, run_bound_ms);
	EXPECT_EQ(describe_status(o.status), "exit 0");
}

// The least of the latencies that these outcomes print (the fixture's
// latency step): a busy machine delays some runs, a fault every one.
long least_latency(const std::vector<outcome> &outcomes, size_t from, size_t to)
{
	long least = 999999999;
	for (size_t i = from; i < to; i++)
		if (!outcomes[i].out.empty())
			least = std::min(least, std::stol(outcomes[i].out));
	return least;
}

// A handler installed after the warning starts the signals, with one line
// that says so, and the first one comes about an interval later.
TEST_F(runner, late_handler_starts_signalling_promptly)
{
	const argv_list late =
	    argv_list{"1000", "USR1"} + command({"sleep=1100", "catch=10", "await=1", "latency"});
	const argv_list early =
	    argv_list{"1000", "USR1"} + command({"sleep=100", "catch=10", "await=1", "latency"});
	const std::vector<outcome> o =
	    run_all({late, late, late, early, early, early}, run_bound_ms);
	std::string texts;
	for (const outcome &each : o)
		texts += describe_status(each.status) + ": " + each.out + each.err;
	const std::string waiting = "brivet-run: '" + fixture + "' ";
	std::string warned = waiting;
	warned += "does not catch SIGUSR1 (it catches none); still waiting\n";
	warned += waiting;
	warned += "catches SIGUSR1 now; signalling it every 1000 us\n";
	for (size_t i = 0; i < o.size(); i++) {
		EXPECT_EQ(describe_status(o[i].status), "exit 0") << texts;
		EXPECT_EQ(o[i].err, i < 3 ? warned : "");
	}
	// Polled every 10 ms after the warning, and every millisecond before
	// it: well under 100 and 50 ms, in at least one of three runs each.
	EXPECT_LT(least_latency(o, 0, 3), 100000) << texts;
	EXPECT_LT(least_latency(o, 3, 6), 50000) << texts;
}

// Where the sends fail, the first failure is named and the rest counted.
TEST_F(runner, failed_sends_give_one_line_and_a_count)
{
	start_options options;
	options.prepare = [] {
		refuse(SYS_pidfd_send_signal, EPERM);
		refuse(SYS_kill, EPERM);
	};
	temp_dir dir;
	const std::string json = dir.path + "/v.json";
	proc p = start_program(RUNNER_PATH,
			       argv_list{"brivet-run", "-n", "--json", json, "100", "USR1"} +
				   command({"sleep=300"}),
			       options);
	const outcome o = finish(p, run_bound_ms);
	EXPECT_EQ(describe_status(o.status), "exit 0");
	const std::string name = "'" + fixture + "'";
	const std::string first = "brivet-run: cannot send SIGUSR1 to " + name +
				  ": Operation not permitted; further failures are counted\n";
	ASSERT_EQ(o.err.substr(0, first.size()), first) << o.err;
	// Then the line at the end, and no other.
	const std::string rest = o.err.substr(first.size());
	EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
	EXPECT_NE(rest.find(" (the first: Operation not permitted)"), std::string::npos) << rest;
	nlohmann::json j = json_file(json);
	EXPECT_EQ(j["sent"], 0) << j;
	EXPECT_GT(j["failed"].get<int64_t>(), 1) << j;
	EXPECT_EQ(j["first_error"], "EPERM") << j;
	EXPECT_EQ(j["untested_reason"], "no_signal") << j;
}

// The status file is read whole: with thousands of supplementary groups
// SigCgt comes after the first pages.
TEST_F(runner, long_status_file_is_read_whole)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		std::vector<gid_t> groups(3000);
		for (size_t i = 0; i < groups.size(); i++)
			groups[i] = static_cast<gid_t>(1000000 + i);
		if (setgroups(groups.size(), groups.data()) != 0)
			return std::string("SKIP: setgroups: ") + strerror(errno);
		// The signalling child comes here, as the command's sibling.
		prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
		const outcome o = run_to_end(argv_list{"1000", "USR1"} +
					     command({"catch=10", "await=3", "report"}));
		end_children();
		if (o.out != from_child || !o.err.empty())
			return "not signalled: " + o.out + o.err + describe_status(o.status);
		return "";
	}));
}

// /proc must be this PID namespace's, or the checks read another process.
TEST_F(runner, refuses_a_proc_of_another_pid_namespace)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		if (unshare(CLONE_NEWPID) != 0)
			return std::string("SKIP: no new PID namespace: ") + strerror(errno);
		return in_child([]() -> std::string {
			std::string fault;
			const outcome o = run_to_end(argv_list{"1000", "USR1"} + ran);
			if (describe_status(o.status) != "exit 125" || !o.out.empty() ||
			    o.err.find("/proc") == std::string::npos)
				fault += "without -n: " + describe_status(o.status) + " " + o.out +
					 o.err;
			// With -n it signals unchecked.
			const temp_dir dir;
			const std::string json = dir.path + "/v.json";
			const outcome n =
			    run_to_end(argv_list{"-n", "--json", json, "1000", "URG"} +
				       command({"catch=23", "await=3"}));
			nlohmann::json j = json_file(json);
			if (describe_status(n.status) != "exit 0" || !j.is_object() ||
			    j["checked"] != false || j["sent"] < 3)
				fault += "with -n: " + describe_status(n.status) + " " + n.err +
					 j.dump();
			return fault;
		});
	}));
}

// The child is held at its first call of its own (its timer slack) while
// the command ends at once: it must see that the command is gone, and end.
TEST_F(runner, child_whose_command_ended_before_it_started_ends)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		// Set before the filter, which holds this process's own prctl too.
		prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
		const int listener = hold(SYS_prctl);
		if (listener < 0)
			return std::string("SKIP: no seccomp listener: ") + strerror(errno);
		proc p = run(argv_list{"1000", "USR1"} + command({"exit=0"}));
		struct seccomp_notif call {};
		// brivet-run's own look at its subreaper flag goes on.
		for (;;) {
			if (!wait_held(listener, 5000, &call))
				return "the child never called prctl";
			if (call.data.args[0] == PR_SET_TIMERSLACK)
				break;
			release(listener, call.id);
		}
		const auto child = static_cast<pid_t>(call.pid);
		if (!wait_exit(p, 5000))
			return "the command did not end";
		release(listener, call.id);
		const int64_t deadline = now_usecs() + 2000000;
		while (now_usecs() < deadline) {
			if (wait_held(listener, 10, &call))
				release(listener, call.id);
			int status = 0;
			if (waitpid(child, &status, WNOHANG) == child)
				return WIFEXITED(status)
					   ? ""
					   : "the child ended by " + describe_status(status);
		}
		kill(child, SIGKILL);
		return "the child still runs 2 s after its command ended";
	}));
}

// --help: the usage, each option by both its names, and the exit
// statuses, within 80 columns.
TEST_F(runner, help_version_and_list)
{
	const outcome help = run_to_end({"--help"});
	EXPECT_EQ(describe_status(help.status), "exit 0");
	EXPECT_EQ(help.out.rfind("usage: brivet-run [-acnsv] [--json FILE] usecs signal", 0), 0U)
	    << help.out;
	EXPECT_EQ(help.err, "");
	std::istringstream lines(help.out);
	std::set<std::string> statuses;
	for (std::string line; std::getline(lines, line);) {
		EXPECT_LE(line.size(), 80U) << line;
		if (line.size() > 6 && line.compare(0, 2, "  ") == 0 && isdigit(line[2]))
			statuses.insert(line.substr(2, 3));
	}
	EXPECT_EQ(statuses, (std::set<std::string>{"125", "126", "127"})) << help.out;
	for (const char *option : {"-a, --all", "-c, --preload", "-n, --no-wait", "-s, --stay",
				   "-v, --verbose", "-l, --list", "--json FILE"})
		EXPECT_NE(help.out.find(std::string("\n") + option + " -- "), std::string::npos)
		    << option;
	const outcome version = run_to_end({"--version"});
	EXPECT_EQ(version.out, std::string("brivet-run (brivet) ") + BRIVET_VERSION + "\n");
	const outcome list = run_to_end({"-l"});
	EXPECT_EQ(list.out.substr(0, 13), "HUP\nINT\nQUIT\n");
	EXPECT_NE(list.out.find("\nUSR1\nSEGV\nUSR2\n"), std::string::npos);
	EXPECT_NE(list.out.find("\nRTMIN+15\nRTMAX-14\n"), std::string::npos) << list.out;
	EXPECT_EQ(list.out.substr(list.out.size() - 14), "RTMAX-1\nRTMAX\n");
	// Every name it lists, it takes.
	std::istringstream names(list.out);
	for (std::string name; std::getline(names, name);)
		EXPECT_NE(signal_from_text(name.c_str()), 0) << name;
}

// Each option by its letter, its long name, a prefix of it, with its value
// after '=' or in the next word, and "--" before the operands: each shows
// by what it does, or by the check it is held to.
TEST_F(runner, option_forms)
{
	const std::string dir = testing::TempDir() + "brivet_run_forms_" + std::to_string(getpid());
	std::filesystem::create_directories(dir);
	const std::string f = dir + "/v.json";
	const std::string true_path = "/bin/true";
	const struct {
		argv_list args;
		std::string status;
		std::string err; // the start of it
		bool json;       // the verdict written to f
	} table[] = {
	    // A run that tests nothing: 125 only where it stays the parent.
	    {{"-s", "1ms", "URG", true_path}, "exit 125", "brivet-run: sent no signal", false},
	    {{"--stay", "1ms", "URG", true_path}, "exit 125", "brivet-run: sent no signal", false},
	    {{"--st", "--", "1ms", "URG", true_path},
	     "exit 125",
	     "brivet-run: sent no signal",
	     false},
	    // KILL only without waiting.
	    {{"--no-wait", "1s", "KILL", true_path}, "exit 0", "", false},
	    {{"--no", "1s", "KILL", true_path}, "exit 0", "", false},
	    {{"--pre", "1ms", "STOP", true_path},
	     "exit 125",
	     "brivet-run: 'STOP': no handler changes a stop; drop -c",
	     false},
	    {{"-av", "--preload", "1ms", "STOP", true_path},
	     "exit 125",
	     "brivet-run: 'STOP': no handler changes a stop; drop -c",
	     false},
	    {{"--json=" + f, "1ms", "URG", true_path},
	     "exit 0",
	     "brivet-run: sent no signal",
	     true},
	    // -v: the line says what was sent.
	    {{"--js", f, "--verb", "1ms", "URG", true_path},
	     "exit 0",
	     "brivet-run: sent 0 SIGURG",
	     true},
	};
	for (const auto &row : table) {
		SCOPED_TRACE(testing::PrintToString(row.args));
		std::filesystem::remove(f);
		const outcome o = run_to_end(row.args);
		ASSERT_TRUE(o.ended);
		EXPECT_EQ(describe_status(o.status), row.status);
		EXPECT_EQ(o.err.substr(0, row.err.size()), row.err) << o.err;
		EXPECT_EQ(std::filesystem::exists(f), row.json);
	}
	const outcome list = run_to_end({"--li"});
	EXPECT_EQ(list.out.substr(0, 13), "HUP\nINT\nQUIT\n");
	std::filesystem::remove_all(dir);
}

// --help, --version and -l on a full disk: one line, and brivet-run's own
// failure.
TEST_F(runner, output_that_cannot_be_written_is_a_failure)
{
	for (const argv_list &args :
	     {argv_list{"--help"}, argv_list{"--version"}, argv_list{"-l"}}) {
		SCOPED_TRACE(args[0]);
		const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
		ASSERT_GE(full, 0);
		start_options to_full;
		to_full.out_to = full;
		proc p = start_program(RUNNER_PATH, argv_list{"brivet-run"} + args, to_full);
		close(full);
		const std::string err = read_fd(p.err, 5000);
		ASSERT_TRUE(wait_exit(p, 5000));
		EXPECT_EQ(describe_status(p.status), "exit 125");
		EXPECT_EQ(err, "brivet-run: write error: " + std::string(strerror(ENOSPC)) + "\n");
	}
}

// -s: a line of the report that cannot be written is brivet-run's own
// failure, which a command that succeeded turns into 125; a command that
// failed keeps its status.
TEST_F(runner, report_line_that_cannot_be_written_is_a_failure)
{
	const struct {
		const char *err; // where standard error goes
		argv_list steps;
		const char *status;
	} table[] = {
	    {"/dev/null", {"catch=10", "await=3"}, "exit 0"},
	    {"/dev/full", {"catch=10", "await=3"}, "exit 125"},
	    {"/dev/full", {"exit=3"}, "exit 3"},
	};
	for (const auto &row : table) {
		SCOPED_TRACE(std::string(row.err) + " " + row.steps[0]);
		const int err = open(row.err, O_WRONLY | O_CLOEXEC);
		ASSERT_GE(err, 0);
		start_options to_err;
		to_err.err_to = err;
		// -v: a line for every run, the tested one too.
		proc p = start_program(
		    RUNNER_PATH,
		    argv_list{"brivet-run", "-sv", "1000", "USR1"} + command(row.steps), to_err);
		close(err);
		(void)read_fd(p.out, 5000);
		ASSERT_TRUE(wait_exit(p, 5000));
		EXPECT_EQ(describe_status(p.status), row.status);
	}
}

// An empty argument list, which older kernels allow: a usage error.
TEST_F(runner, empty_argument_list_gives_the_usage)
{
	int err[2];
	ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
	const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
	proc p{fork(), err[0], -1};
	if (p.pid == 0) {
		dup2(err[1], STDERR_FILENO);
		dup2(out, STDOUT_FILENO);
		char *const none[] = {nullptr};
		execve(RUNNER_PATH, none, environ);
		_exit(127);
	}
	close(err[1]);
	close(out);
	const std::string text = read_fd(p.err, 5000);
	ASSERT_TRUE(wait_exit(p, 5000));
	EXPECT_EQ(describe_status(p.status), "exit 125");
	EXPECT_EQ(text, "brivet-run: usecs, signal and command are missing\n" + try_help);
}

#ifdef PRELOAD_STATIC_FIXTURE
// -c: a command with no handler gets one, whose count the summary gives;
// one the loader would not preload into is refused before it runs.
TEST_F(runner, dash_c_gives_a_handler_and_counts_what_it_took)
{
	// Real-time signals queue, so none merges with another while pending.
	temp_dir dir;
	const std::string json = dir.path + "/v.json";
	const outcome o = run_to_end(argv_list{"-c", "--json", json, "1ms", "RTMIN"} +
				     command({"sleep=300", "out=ran"}));
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	EXPECT_EQ(o.out, "ran\n");
	nlohmann::json j = json_file(json);
	ASSERT_TRUE(j.is_object()) << o.err;
	const int64_t sent = j["sent"];
	const int64_t handled = j["handled"];
	EXPECT_GT(sent, 50) << j;
	// The last few may still be queued as the command ends.
	EXPECT_LE(handled, sent) << j;
	EXPECT_GE(handled + 5, sent) << j;
	EXPECT_EQ(j["preloaded"], true) << j;
	EXPECT_EQ(j["handler"], "brivet") << j;

	const outcome refused = run_to_end({"-c", "1ms", "URG", PRELOAD_STATIC_FIXTURE});
	EXPECT_EQ(describe_status(refused.status), "exit 125");
	EXPECT_EQ(refused.err, std::string("brivet-run: '") + PRELOAD_STATIC_FIXTURE +
				   "' is statically linked; -c cannot give it a handler\n");
	EXPECT_EQ(refused.out, "");
}
#endif

} // namespace

// The command is looked for as execvp does, in calls safe after a fork: a
// directory where the name may not be run is passed over, and said only
// when no other has it; a file of no executable format runs under /bin/sh;
// without PATH the C library's default path is searched.
TEST(exec_search, finds_the_command_as_execvp_does)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string denied = dir.path + "/denied";
	const std::string script = dir.path + "/script";
	ASSERT_EQ(mkdir(denied.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(script.c_str(), 0755), 0);
	{
		std::ofstream(denied + "/cmd") << "echo wrong\n";
		std::ofstream(script + "/cmd") << "echo \"ran $*\"\n";
	}
	ASSERT_EQ(chmod((denied + "/cmd").c_str(), 0644), 0);
	ASSERT_EQ(chmod((script + "/cmd").c_str(), 0755), 0);
	const struct {
		const char *what;
		std::string path; // "-": unset
		argv_list command;
		int status;
		std::string out;
		std::string err; // "*": whatever the run's own line says
	} cases[] = {
	    {"passed over, then a script",
	     denied + ":" + script,
	     {"cmd", "a", "b"},
	     0,
	     "ran a b\n",
	     "*"},
	    {"may not be run", denied, {"cmd"}, 126, "", "brivet-run: 'cmd': Permission denied\n"},
	    {"not found",
	     script + ":",
	     {"no-such-command-here"},
	     127,
	     "",
	     "brivet-run: 'no-such-command-here': No such file or directory\n"},
	    {"no PATH", "-", {"true"}, 0, "", "*"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const env_guard path("PATH", c.path == "-" ? nullptr : c.path.c_str());
		const outcome o = run_to_end(argv_list{"-n", "1000", "URG"} + c.command);
		ASSERT_TRUE(o.ended);
		EXPECT_EQ(describe_status(o.status), "exit " + std::to_string(c.status)) << o.err;
		EXPECT_EQ(o.out, c.out);
		if (c.err != "*") {
			EXPECT_EQ(o.err, c.err);
		}
	}
}
