// SPDX-License-Identifier: ISC
// What brivet-run says a run tested: what the signals interrupted, the
// rate the run got, the verdicts that must not pass for a test, and the
// verdict as JSON. The fixture command (fixtures/command.cpp) is the
// program under test, as in runner_test.cpp.
#include "harness.h"

#include "runner.h"
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string runner_path = RUNNER_PATH;
const std::string fixture = FIXTURE_PATH;
const std::string eintr_fixture = EINTR_FIXTURE_PATH;
const std::string urg = std::to_string(SIGURG);

using argv_list = std::vector<std::string>;

argv_list operator+(argv_list a, const argv_list &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The fixture command with these steps.
argv_list command(const argv_list &steps)
{
	return argv_list{fixture} + steps;
}

struct outcome {
	bool ended = false;
	int status = 0;
	std::string out;
	std::string err;
};

// Each started at once, then each read to its end by one deadline, so that
// a fault that stalls them all fails the table in one bound.
std::vector<outcome> run_all(const std::vector<argv_list> &runs, int timeout_ms = 8000)
{
	std::vector<proc> started;
	started.reserve(runs.size());
	for (const argv_list &args : runs)
		started.push_back(start_program(runner_path, argv_list{"brivet-run"} + args));
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	const auto left = [deadline] {
		return static_cast<int>(std::max<int64_t>(deadline - now_usecs(), 0) / 1000);
	};
	std::vector<outcome> outcomes;
	for (proc &p : started) {
		outcome o;
		o.out = read_fd(p.out, left());
		o.err = read_fd(p.err, left());
		o.ended = wait_exit(p, left());
		o.status = p.status;
		outcomes.push_back(o);
	}
	return outcomes;
}

outcome run_one(const argv_list &args)
{
	return run_all({args}).front();
}

// The number that follows text in line, or -1 when text is not there.
long long number_after(const std::string &line, const std::string &text)
{
	const size_t at = line.find(text);
	if (at == std::string::npos)
		return -1;
	return std::stoll(line.substr(at + text.size()));
}

void default_sigpipe()
{
	(void)signal(SIGPIPE, SIG_DFL);
}

// Whatever outlives a command comes back to this process, and is ended
// with the test.
class verdict_run : public testing::Test {
      protected:
	subreaper_guard reaper;
};

// The line under -s is best effort: a reader of standard error that has
// gone must not turn the command's status into a death by SIGPIPE.
TEST_F(verdict_run, dash_s_keeps_the_status_when_standard_error_has_no_reader)
{
	const struct {
		argv_list args;
		std::string status;
	} table[] = {
	    // A line of -v, and the line of an untested run, which ends in 125.
	    {argv_list{"-sv", "1ms", "URG"} + command({"catch=23", "await=3", "exit=3"}), "exit 3"},
	    {argv_list{"-s", "1ms", "URG"} + command({"exit=0"}), "exit 125"},
	};
	for (const auto &row : table) {
		int fds[2];
		ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
		close(fds[0]);
		start_options options;
		options.err_to = fds[1];
		options.prepare = default_sigpipe;
		proc p = start_program(runner_path, argv_list{"brivet-run"} + row.args, options);
		close(fds[1]);
		ASSERT_TRUE(wait_exit(p, 5000)) << row.args[0];
		EXPECT_EQ(describe_status(p.status), row.status) << row.args[0];
	}
}

#ifdef STATIC_COMMAND_FIXTURE
// With -c the handler counts the signals that cut a system call short, and
// they are exactly the EINTR returns the program saw: reads of a slow pipe
// and sleeps. A program that only computes has none cut short.
TEST_F(verdict_run, dash_c_counts_the_calls_the_signals_cut_short)
{
#if !defined(__x86_64__) && !defined(__aarch64__)
	GTEST_SKIP() << "the handler cannot tell an interrupted call on this machine";
#endif
	const std::vector<outcome> outcomes = run_all({
	    {"-cv", "1ms", "URG", eintr_fixture, "pipe=250", "sleep=250"},
	    {"-cv", "200", "URG", eintr_fixture, "sleep=150", "pipe=150"},
	    {"-cv", "200", "URG", eintr_fixture, "compute=300"},
	});
	for (size_t i = 0; i < outcomes.size(); i++) {
		const outcome &o = outcomes[i];
		ASSERT_TRUE(o.ended) << i;
		EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
		const long long own = number_after(o.out, "eintr ");
		const long long handled = number_after(o.err, "; handled ");
		const long long cut = number_after(o.err, "; handled " + std::to_string(handled) + "; ");
		ASSERT_GE(own, 0) << o.out;
		ASSERT_GE(cut, 0) << o.err;
		EXPECT_GT(handled, 20) << o.err;
		if (i < 2) {
			EXPECT_GT(own, 10) << o.err;
			// On x86-64 exactly; on aarch64 a second signal delivered
			// before the program resumes may count a call twice.
#ifdef __x86_64__
			EXPECT_EQ(cut, own) << o.err;
#else
			EXPECT_GE(cut, own) << o.err;
#endif
		} else {
			EXPECT_EQ(own, 0) << o.out;
			EXPECT_EQ(cut, 0) << o.err;
		}
		EXPECT_NE(o.err.find("not the program's own EINTR paths"), std::string::npos)
		    << o.err;
		EXPECT_NE(o.err.find("; the handler was brivet's"), std::string::npos) << o.err;
	}
}

// A handler of the command's own takes the signals, so the library's counts
// none: that is a test, and -v says whose handler it was.
TEST_F(verdict_run, dash_c_tells_the_commands_own_handler_from_its_own)
{
	const outcome o = run_one({"-csv", "1ms", "URG", eintr_fixture, "catch=" + urg, "pipe=300"});
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	EXPECT_NE(o.err.find("; handled 0; the command's own handler took some\n"),
		  std::string::npos)
	    << o.err;
}

// A command that catches the signal for a moment (env, with the library's
// handler) and then executes a program that does not (a static one, or one
// run without LD_PRELOAD) was not tested, however many were sent.
TEST_F(verdict_run, dash_c_exec_into_a_program_it_cannot_reach_is_untested)
{
	const std::string static_command = STATIC_COMMAND_FIXTURE;
	const argv_list head = {"-c", "-s", "100", "URG", "env"};
	// The fault showed in about half of the runs: several of each.
	std::vector<argv_list> runs;
	for (int i = 0; i < 4; i++) {
		runs.push_back(head + argv_list{static_command, "sleep=200"});
		runs.push_back(head + argv_list{"-u", "LD_PRELOAD", fixture, "sleep=200"});
		// With a signal it does catch, the same program passes.
		runs.push_back(head + argv_list{static_command, "catch=" + urg, "sleep=200"});
	}
	const std::vector<outcome> outcomes = run_all(runs);
	for (size_t i = 0; i < outcomes.size(); i++) {
		const outcome &o = outcomes[i];
		ASSERT_TRUE(o.ended) << i;
		if (i % 3 == 2) {
			EXPECT_EQ(describe_status(o.status), "exit 0") << i << ": " << o.err;
			EXPECT_EQ(o.err, "") << i;
		} else {
			EXPECT_EQ(describe_status(o.status), "exit 125") << i << ": " << o.err;
			EXPECT_TRUE(o.err.find("discarded SIGURG") != std::string::npos ||
				    o.err.find("sent no signal") != std::string::npos)
			    << i << ": " << o.err;
		}
	}
}
#endif

// A signal whose action is to ignore it, by default (SIGURG) or by SIG_IGN,
// is discarded by the kernel as it is sent: a run of such sends tested
// nothing, with -n too.
TEST_F(verdict_run, discarded_signals_are_untested)
{
	const std::vector<outcome> outcomes = run_all({
	    argv_list{"-ns", "1ms", "URG"} + command({"sleep=200"}),
	    argv_list{"-ns", "1ms", "USR1"} + command({"ignore=10", "sleep=200"}),
	    argv_list{"-nsv", "1ms", "URG"} + command({"sleep=200"}),
	    // Blocked, it waits for sigwait: not discarded.
	    argv_list{"-ns", "1ms", "URG"} + command({"block=" + urg, "take=20"}),
	});
	const char *const names[] = {"SIGURG", "SIGUSR1"};
	for (size_t i = 0; i < 2; i++) {
		ASSERT_TRUE(outcomes[i].ended);
		EXPECT_EQ(describe_status(outcomes[i].status), "exit 125");
		EXPECT_NE(outcomes[i].err.find(std::string("' discarded ") + names[i] +
					       " (its action was to ignore it) at 100% of "),
			  std::string::npos)
		    << outcomes[i].err;
		EXPECT_NE(outcomes[i].err.find(" sent, none reached a handler\n"), std::string::npos)
		    << outcomes[i].err;
	}
	EXPECT_NE(outcomes[2].err.find("; so it was not tested: the signals were discarded\n"),
		  std::string::npos)
	    << outcomes[2].err;
	EXPECT_EQ(describe_status(outcomes[3].status), "exit 0") << outcomes[3].err;
}

// Without -c, the checks sample whether the thread sleeps in a call as the
// signal is sent: nearly always for one blocked in read, never for one
// that computes.
TEST_F(verdict_run, samples_how_often_a_send_finds_the_thread_in_a_call)
{
	const std::vector<outcome> outcomes = run_all({
	    {"-v", "1ms", "URG", eintr_fixture, "catch=" + urg, "pipe=300"},
	    {"-v", "1ms", "URG", eintr_fixture, "catch=" + urg, "compute=300"},
	});
	const std::string text = "; blocked in a call at ";
	for (const outcome &o : outcomes) {
		ASSERT_TRUE(o.ended);
		EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
		ASSERT_GE(number_after(o.err, text), 0) << o.err;
		EXPECT_NE(o.err.find("% of sends (sampled at "), std::string::npos) << o.err;
	}
	// A busy machine leaves the reader runnable at some sends, never the
	// computing thread asleep.
	EXPECT_GE(number_after(outcomes[0].err, text), 30) << outcomes[0].err;
	EXPECT_LE(number_after(outcomes[1].err, text), 10) << outcomes[1].err;
}

// -v gives the spacing the run got beside the interval asked: at 100 ms
// close to it (the median is within 1/64 of itself there).
TEST_F(verdict_run, says_the_spacing_the_run_got)
{
	const outcome o = run_one(argv_list{"-v", "100ms", "URG"} +
				  command({"catch=" + urg, "await=4"}));
	ASSERT_TRUE(o.ended);
	const long long every = number_after(o.err, ", every ");
	EXPECT_GE(every, 98000) << o.err;
	EXPECT_LT(every, 150000) << o.err;
	EXPECT_NE(o.err.find(" us (asked 100000 us); "), std::string::npos) << o.err;
}

// The median comes from a histogram of fixed size: exact below 1024 us,
// within 1/64 above, and the lower median of an even count.
TEST(spacing_median, is_the_lower_median_within_its_bucket)
{
	const struct {
		std::vector<int64_t> spacings;
		int64_t median;
	} table[] = {
	    {{}, -1},
	    {{52}, 52},
	    {{10, 52, 900}, 52},
	    {{10, 20, 30, 40}, 20},
	    {{0, -5, 3}, 0},
	    {{1023, 1023, 2000}, 1023},
	    {{100000, 100000, 5}, 99840},
	    {{1024}, 1032},
	    {{50000000, 50000000}, 4161536},
	};
	for (const auto &row : table) {
		auto s = std::make_unique<struct spacing>();
		for (const int64_t usecs : row.spacings)
			spacing_add(s.get(), usecs);
		EXPECT_EQ(spacing_median(s.get()), row.median) << row.spacings.size();
	}
}

// The reasons a run is untested, at their boundaries.
TEST(verdict_why, names_what_made_a_run_untested)
{
	const auto with = [](auto change) {
		struct verdict v {};
		v.caught = 1;
		v.checked = 1;
		v.sent = 100;
		v.checks = 20;
		v.handled = -1;
		v.interrupted = -1;
		change(v);
		return verdict_why(&v);
	};
	EXPECT_EQ(with([](struct verdict &) {}), untested_none);
	EXPECT_EQ(with([](struct verdict &v) { v.sent = 0; }), untested_no_signal);
	EXPECT_EQ(with([](struct verdict &v) { v.blocked = 11; }), untested_blocked);
	// Pending in an uninterruptible call is not blocked.
	EXPECT_EQ(with([](struct verdict &v) { v.uninterruptible = 20; }), untested_none);
	EXPECT_EQ(with([](struct verdict &v) { v.discarded = 10; }), untested_none);
	EXPECT_EQ(with([](struct verdict &v) { v.discarded = 11; }), untested_discarded);
	EXPECT_EQ(with([](struct verdict &v) { v.uncaught = 11; }), untested_uncaught);
	EXPECT_EQ(with([](struct verdict &v) {
			  v.uncaught = 6;
			  v.discarded = 5;
		  }),
		  untested_uncaught);
	// Too few checks to judge.
	EXPECT_EQ(with([](struct verdict &v) {
			  v.checks = 9;
			  v.discarded = 9;
		  }),
		  untested_none);
	EXPECT_EQ(with([](struct verdict &v) { v.handled = 0; }), untested_not_handled);
	EXPECT_EQ(with([](struct verdict &v) {
			  v.handled = 0;
			  v.sent = 9;
		  }),
		  untested_none);
	EXPECT_EQ(with([](struct verdict &v) {
			  v.handled = 0;
			  v.handler = handler_own;
		  }),
		  untested_none);
	EXPECT_EQ(with([](struct verdict &v) { v.handled = 1; }), untested_none);
}

} // namespace
