// SPDX-License-Identifier: ISC
// What brivet-run says a run tested: what the signals interrupted, the
// rate the run got, the verdicts that must not pass for a test, and the
// verdict as JSON. The fixture command (fixtures/command.cpp) is the
// program under test, as in runner_test.cpp.
#include "harness.h"
#include "json_file.h"

#include "spacing.h"
#include "verdict.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string runner_path = RUNNER_PATH;
const std::string fixture = FIXTURE_PATH;
const std::string eintr_fixture = EINTR_FIXTURE_PATH;
const std::string urg = std::to_string(SIGURG);

// The fixture command with these steps.
argv_list command(const argv_list &steps)
{
	return argv_list{fixture} + steps;
}

outcome run_one(const argv_list &args)
{
	return run_all({args}).front();
}

// The share of the checks that a count of the verdict is.
double share_of_checks(const nlohmann::json &j, const char *count)
{
	if (!j.is_object() || !j.contains("checks") || !j.contains(count) ||
	    !j.at("checks").is_number() || !j.at(count).is_number())
		return -1;
	const auto checks = j.at("checks").get<double>();
	return checks > 0 ? j.at(count).get<double>() / checks : -1;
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
	temp_dir dir;
	std::vector<nlohmann::json> verdicts;
	const std::vector<outcome> outcomes = run_judged(
	    {
		{"-cv", "1ms", "URG", eintr_fixture, "pipe=250", "sleep=250"},
		{"-cv", "200", "URG", eintr_fixture, "sleep=150", "pipe=150"},
		{"-cv", "200", "URG", eintr_fixture, "compute=300"},
	    },
	    dir, &verdicts);
	for (size_t i = 0; i < outcomes.size(); i++) {
		const outcome &o = outcomes[i];
		nlohmann::json &j = verdicts[i];
		ASSERT_TRUE(o.ended) << i;
		EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
		ASSERT_TRUE(j.is_object()) << o.err;
		const long long own = number_after(o.out, "eintr ");
		const auto handled = j["handled"].get<long long>();
		ASSERT_TRUE(j["interrupted"].is_number()) << j;
		const auto cut = j["interrupted"].get<long long>();
		ASSERT_GE(own, 0) << o.out;
		EXPECT_GT(handled, 20) << j;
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
		// -v's caveat: the count is the handler's, not the program's.
		EXPECT_NE(o.err.find("not the program's own EINTR paths"), std::string::npos)
		    << o.err;
		EXPECT_EQ(j["handler"], "brivet") << j;
	}
}

// A handler of the command's own takes the signals, so the library's counts
// none: that is a test, and -v says whose handler it was.
TEST_F(verdict_run, dash_c_tells_the_commands_own_handler_from_its_own)
{
	temp_dir dir;
	std::vector<nlohmann::json> verdicts;
	const outcome o =
	    run_judged({{"-csv", "1ms", "URG", eintr_fixture, "catch=" + urg, "pipe=300"}}, dir,
		       &verdicts)
		.front();
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	nlohmann::json &j = verdicts.front();
	EXPECT_EQ(j["handled"], 0) << j;
	EXPECT_EQ(j["handler"], "own") << j;
	EXPECT_EQ(j["tested"], true) << j;
	EXPECT_NE(o.err.find("the command's own handler took some\n"), std::string::npos) << o.err;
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
	temp_dir dir;
	std::vector<nlohmann::json> verdicts;
	const std::vector<outcome> outcomes = run_judged(runs, dir, &verdicts);
	for (size_t i = 0; i < outcomes.size(); i++) {
		const outcome &o = outcomes[i];
		nlohmann::json &j = verdicts[i];
		ASSERT_TRUE(o.ended) << i;
		if (i % 3 == 2) {
			EXPECT_EQ(describe_status(o.status), "exit 0") << i << ": " << o.err;
			EXPECT_EQ(o.err, "") << i;
			EXPECT_EQ(j["tested"], true) << i << ": " << j;
		} else {
			EXPECT_EQ(describe_status(o.status), "exit 125") << i << ": " << o.err;
			EXPECT_TRUE(j["untested_reason"] == "discarded" ||
				    j["untested_reason"] == "no_signal")
			    << i << ": " << j;
			EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
		}
	}
}
#endif

// A signal whose action is to ignore it, by default (SIGURG) or by SIG_IGN,
// is discarded by the kernel as it is sent: a run of such sends tested
// nothing, with -n too.
TEST_F(verdict_run, discarded_signals_are_untested)
{
	// SIGUSR1 ignored from the fork on, kept through brivet-run's exec of
	// the command: with -n the first send may come before the fixture runs
	// a step, and would end it if it had to ignore the signal itself.
	start_options ignoring;
	ignoring.prepare = [] { (void)signal(SIGUSR1, SIG_IGN); };
	temp_dir dir;
	const std::string ignored_json = dir.path + "/ignored.json";
	const std::vector<outcome> ignored = run_all(
	    {argv_list{"-ns", "--json", ignored_json, "1ms", "USR1"} + command({"sleep=200"})},
	    8000, ignoring);
	std::vector<nlohmann::json> verdicts;
	const std::vector<outcome> outcomes = run_judged(
	    {
		argv_list{"-ns", "1ms", "URG"} + command({"sleep=200"}),
		argv_list{"-nsv", "1ms", "URG"} + command({"sleep=200"}),
		// Blocked, it waits for sigwait: not discarded.
		argv_list{"-ns", "1ms", "URG"} + command({"block=" + urg, "take=20"}),
	    },
	    dir, &verdicts);
	struct discard {
		const outcome &o;
		nlohmann::json j;
	};
	ASSERT_EQ(verdicts.size(), 3U);
	// cppcheck-suppress containerOutOfBounds ; run_judged gives one a run
	discard discarded[] = {{outcomes[0], verdicts[0]},
			       {outcomes[1], verdicts[1]},
			       {ignored.front(), json_file(ignored_json)}};
	for (discard &d : discarded) {
		ASSERT_TRUE(d.o.ended);
		EXPECT_EQ(describe_status(d.o.status), "exit 125");
		// Every check found it discarded, and many were sent.
		EXPECT_EQ(d.j["untested_reason"], "discarded") << d.j;
		EXPECT_EQ(share_of_checks(d.j, "discarded"), 1.0) << d.j;
		EXPECT_GT(d.j["sent"].get<int64_t>(), 0) << d.j;
		EXPECT_EQ(std::count(d.o.err.begin(), d.o.err.end(), '\n'), 1) << d.o.err;
	}
	EXPECT_EQ(describe_status(outcomes[2].status), "exit 0") << outcomes[2].err;
	EXPECT_EQ(verdicts[2]["tested"], true) << verdicts[2];
}

// A signal left pending while the thread is in an uninterruptible wait (a
// vfork parent's, here) is not blocked: -v gives that share apart, and the
// run is no less a test for it.
TEST_F(verdict_run, pending_in_an_uninterruptible_call_is_not_blocked)
{
	temp_dir dir;
	std::vector<nlohmann::json> verdicts;
	const outcome o =
	    run_judged({{"-s", "1ms", "URG", eintr_fixture, "catch=" + urg, "vfork=300"}}, dir,
		       &verdicts)
		.front();
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	nlohmann::json &j = verdicts.front();
	EXPECT_GE(share_of_checks(j, "uninterruptible"), 0.5) << j;
	EXPECT_LE(share_of_checks(j, "blocked"), 0.1) << j;
	EXPECT_EQ(j["tested"], true) << j;
}

// Without -c, the checks sample whether the thread sleeps in a call as the
// signal is sent: nearly always for one blocked in read, never for one
// that computes.
TEST_F(verdict_run, samples_how_often_a_send_finds_the_thread_in_a_call)
{
	temp_dir dir;
	std::vector<nlohmann::json> verdicts;
	const std::vector<outcome> outcomes = run_judged(
	    {
		{"-v", "1ms", "URG", eintr_fixture, "catch=" + urg, "pipe=300"},
		{"-v", "1ms", "URG", eintr_fixture, "catch=" + urg, "compute=300"},
	    },
	    dir, &verdicts);
	for (const outcome &o : outcomes) {
		ASSERT_TRUE(o.ended);
		EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
		// -v says it is a sample.
		EXPECT_NE(o.err.find("% of sends (sampled at "), std::string::npos) << o.err;
	}
	// A busy machine leaves the reader runnable at some sends, never the
	// computing thread asleep.
	EXPECT_GE(verdicts[0]["blocked_in_call_share"].get<double>(), 0.3) << verdicts[0];
	EXPECT_LE(verdicts[1]["blocked_in_call_share"].get<double>(), 0.1) << verdicts[1];
}

// -v gives the spacing the run got beside the interval asked: at 100 ms
// close to it (the median is within 1/64 of itself there).
TEST_F(verdict_run, says_the_spacing_the_run_got)
{
	temp_dir dir;
	std::vector<nlohmann::json> verdicts;
	const outcome o =
	    run_judged({argv_list{"-v", "100ms", "URG"} + command({"catch=" + urg, "await=4"})},
		       dir, &verdicts)
		.front();
	ASSERT_TRUE(o.ended);
	nlohmann::json &j = verdicts.front();
	ASSERT_TRUE(j["median_spacing_usecs"].is_number()) << j;
	const auto every = j["median_spacing_usecs"].get<long long>();
	EXPECT_GE(every, 98000) << j;
	EXPECT_LT(every, 150000) << j;
	// -v's words for it, beside the interval asked.
	EXPECT_NE(o.err.find(", every " + std::to_string(every) + " us (asked 100000 us); "),
		  std::string::npos)
	    << o.err;
}

using json = nlohmann::json;

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

std::string base64_decoded(const std::string &text)
{
	const std::string digits =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string bytes;
	uint32_t group = 0;
	int bits = 0;
	for (const char c : text) {
		const size_t at = digits.find(c);
		if (at == std::string::npos)
			break;
		group = group << 6 | static_cast<uint32_t>(at);
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			bytes += static_cast<char>(group >> bits & 0xff);
		}
	}
	return bytes;
}

// The first signal comes one interval after the handler was seen, and -v
// and --json both say when: alone, one interval after the check that saw
// it; with -a, one after the walk that saw it, itself an interval after
// the start. 200 ms intervals, so that a round more or less stands out
// from a busy machine's delays.
TEST_F(verdict_run, first_signal_comes_one_interval_after_the_handler)
{
	const temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const struct {
		const char *what;
		argv_list options;
		long long below_usecs;
	} table[] = {
	    {"alone", {}, 300000},
	    {"-a", {"-a"}, 500000},
	};
	std::vector<argv_list> runs;
	for (size_t i = 0; i < std::size(table); i++)
		runs.push_back(
		    table[i].options +
		    argv_list{"-v", "--json", dir.path + "/" + std::to_string(i), "200ms", "URG"} +
		    command({"catch=" + urg, "sleep=1000", "count"}));
	const std::vector<outcome> outcomes = run_all(runs);
	for (size_t i = 0; i < outcomes.size(); i++) {
		const auto &c = table[i];
		const outcome &o = outcomes[i];
		ASSERT_TRUE(o.ended) << c.what;
		const json j =
		    json::parse(read_file(dir.path + "/" + std::to_string(i)), nullptr, false);
		ASSERT_TRUE(j.is_object()) << c.what << ": " << o.err;
		ASSERT_TRUE(j["first_delay_usecs"].is_number_integer())
		    << c.what << ": " << j["first_delay_usecs"].dump();
		const long long first = j["first_delay_usecs"].get<long long>();
		EXPECT_GE(first, 200000) << c.what;
		EXPECT_LT(first, c.below_usecs) << c.what;
		const long long ms = number_after(o.err, "; the first ");
		EXPECT_EQ(ms, first / 1000) << c.what << ": " << o.err;
		EXPECT_NE(o.err.find(" ms after the handler was seen; "), std::string::npos)
		    << c.what << ": " << o.err;
	}
}

// The command starts as it would straight from here: it holds the same
// descriptors, --json's file not among them, and has the same signals
// blocked, SIGUSR2 as its starter left it, not those brivet-run blocks for
// itself. A shell lists the descriptors (through a pipe: dash moves its
// standard output aside to redirect it); grep shows the mask, which dash
// would clear.
TEST_F(verdict_run, command_starts_as_it_would_without_brivet_run)
{
	const temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const auto script = [&dir](const char *name) {
		return "trap : URG; sleep 0.05; ls /proc/$$/fd | cat > '" + dir.path + "/" + name +
		       "'";
	};
	start_options blocking;
	blocking.prepare = [] {
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGUSR2);
		sigprocmask(SIG_BLOCK, &set, nullptr);
	};
	proc plain = start_program("/bin/sh", {"sh", "-c", script("plain")}, blocking);
	ASSERT_TRUE(wait_exit(plain, 5000));
	const std::vector<outcome> outcomes = run_all(
	    {{"1000", "URG", "sh", "-c", script("run")},
	     {"--json", dir.path + "/verdict.json", "1000", "URG", "sh", "-c", script("json")},
	     {"-n", "1000", "URG", "grep", "SigBlk", "/proc/self/status"},
	     {"-s", "-n", "1000", "URG", "grep", "SigBlk", "/proc/self/status"}},
	    8000, blocking);
	// -s holds a run that ended before its first signal to 125.
	for (size_t i = 0; i < 3; i++)
		EXPECT_EQ(describe_status(outcomes[i].status), "exit 0") << outcomes[i].err;
	const std::string alone = read_file(dir.path + "/plain");
	ASSERT_NE(alone, "");
	EXPECT_EQ(read_file(dir.path + "/run"), alone);
	EXPECT_EQ(read_file(dir.path + "/json"), alone);
	// Executed by brivet-run itself, and with -s forked beside it.
	EXPECT_EQ(outcomes[2].out, "SigBlk:\t0000000000000800\n");
	EXPECT_EQ(outcomes[3].out, "SigBlk:\t0000000000000800\n");
}

// --json's caught counts the checks that found the handler alone: caught
// for 100 ms, then ignored for 200, at a check a millisecond at most, the
// command is caught at no more than 150 checks, and discarded at the rest.
TEST_F(verdict_run, json_caught_leaves_out_the_discarded)
{
	const temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir.path + "/verdict.json";
	const outcome o =
	    run_one(argv_list{"--json", path, "1000", "URG"} +
		    command({"catch=" + urg, "sleep=100", "ignore=" + urg, "sleep=200"}));
	ASSERT_TRUE(o.ended);
	const json j = json::parse(read_file(path), nullptr, false);
	ASSERT_TRUE(j.is_object()) << o.err;
	const auto count = [&j](const char *key) { return j[key].get<long long>(); };
	EXPECT_GT(count("discarded"), 0) << j.dump();
	EXPECT_LE(count("caught"), 150) << j.dump();
	EXPECT_EQ(count("caught") + count("discarded") + count("not_caught"), count("checks"))
	    << j.dump();
}

// What a run could not know is null in --json, not a number: a command
// that ends before its first signal has no first delay and no spacing.
TEST_F(verdict_run, json_unknown_is_null)
{
	const temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir.path + "/verdict.json";
	const outcome o =
	    run_one(argv_list{"--json", path, "1s", "URG"} + command({"catch=" + urg, "exit=0"}));
	ASSERT_TRUE(o.ended);
	const json j = json::parse(read_file(path), nullptr, false);
	ASSERT_TRUE(j.is_object()) << o.err;
	EXPECT_EQ(j["sent"], 0) << j.dump();
	EXPECT_TRUE(j["first_delay_usecs"].is_null()) << j.dump();
	EXPECT_TRUE(j["median_spacing_usecs"].is_null()) << j.dump();
}

// --json writes every field, whatever became of the command: a tested
// run, an untested one, a command that exits 125 itself (tested, which a
// CI job tells from brivet-run's own 125 by the fields), one that dies by
// a signal, and one that cannot be executed.
TEST_F(verdict_run, json_verdict_reads_back_with_every_field)
{
	const temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	// Invalid UTF-8, an overlong form, quotes and control bytes, the last
	// below a space among them.
	const std::string odd = std::string("\xff\xc3(") + "\xc0\xaf" + "\"\\\x01\x1fé";
	const struct {
		const char *what;
		argv_list command;
		std::string status;
		bool tested;
		const char *reason;
	} table[] = {
	    {"tested", command({"catch=" + urg, "await=12", "exit=0", "echo", odd}), "exit 0", true,
	     nullptr},
	    {"untested", command({"sleep=30"}), "exit 125", false, "no_signal"},
	    {"its own 125", command({"catch=" + urg, "await=12", "exit=125"}), "exit 125", true,
	     nullptr},
	    {"signalled", command({"catch=" + urg, "await=12", "raise=15"}), "signal TERM", true,
	     nullptr},
	    {"not found", {"/nonexistent/command"}, "exit 127", false, "no_account"},
	};
	std::vector<argv_list> runs;
	for (size_t i = 0; i < std::size(table); i++)
		runs.push_back(argv_list{"-s", "--json",
					 dir.path + "/" + std::to_string(i) + ".json", "1ms",
					 "URG"} +
			       table[i].command);
	const std::vector<outcome> outcomes = run_all(runs);
	const std::set<std::string> keys = {"format",
					    "command",
					    "program",
					    "signal",
					    "signal_number",
					    "interval_usecs",
					    "median_spacing_usecs",
					    "ran_usecs",
					    "sent",
					    "failed",
					    "first_error",
					    "first_errno",
					    "handler_seen",
					    "first_delay_usecs",
					    "signalling_stopped_by",
					    "checked",
					    "checks",
					    "blocked",
					    "uninterruptible",
					    "discarded",
					    "not_caught",
					    "caught",
					    "blocked_in_call",
					    "caught_share",
					    "blocked_in_call_share",
					    "preloaded",
					    "handled",
					    "interrupted",
					    "handler",
					    "stop_overran",
					    "stop_left_alone",
					    "stop_in_call",
					    "stop_median_usecs",
					    "stop_parent_told",
					    "tested",
					    "untested_reason",
					    "status",
					    "processes_reached",
					    "processes_not_followed",
					    "threads_left_out",
					    "threads_rotated",
					    "other_processes",
					    "processes"};
	for (size_t i = 0; i < outcomes.size(); i++) {
		const auto &row = table[i];
		ASSERT_TRUE(outcomes[i].ended) << row.what;
		EXPECT_EQ(describe_status(outcomes[i].status), row.status) << row.what;
		const std::string text = read_file(dir.path + "/" + std::to_string(i) + ".json");
		const json j = json::parse(text, nullptr, false);
		ASSERT_FALSE(j.is_discarded()) << row.what << ": " << text;
		std::set<std::string> have;
		for (const auto &item : j.items())
			if (item.key() != "command_base64")
				have.insert(item.key());
		EXPECT_EQ(have, keys) << row.what;
		// The bytes beside the text only where the text is not UTF-8.
		EXPECT_EQ(j.contains("command_base64"), i == 0) << row.what;
		EXPECT_EQ(j["format"], 3) << row.what;
		EXPECT_EQ(j["signal"], "SIGURG");
		EXPECT_EQ(j["signal_number"], SIGURG);
		EXPECT_EQ(j["interval_usecs"], 1000);
		EXPECT_EQ(j["tested"], row.tested) << row.what << ": " << text;
		if (row.reason == nullptr)
			EXPECT_TRUE(j["untested_reason"].is_null()) << row.what;
		else
			EXPECT_EQ(j["untested_reason"], row.reason) << row.what;
		ASSERT_TRUE(j["command"].is_array());
		EXPECT_EQ(j["command"][0], row.command[0]);
		// Without -c, what only -c can say is null; without -a, the tree.
		EXPECT_TRUE(j["handled"].is_null() && j["interrupted"].is_null() &&
			    j["preloaded"].is_null() && j["handler"].is_null())
		    << row.what;
		EXPECT_TRUE(j["processes"].is_null() && j["processes_reached"].is_null() &&
			    j["processes_not_followed"].is_null() &&
			    j["threads_left_out"].is_null() && j["threads_rotated"].is_null())
		    << row.what;
		if (row.reason == nullptr || std::string(row.reason) != "no_account") {
			EXPECT_EQ(j["other_processes"], 0) << row.what;
		}
		if (row.tested) {
			EXPECT_GE(j["sent"].get<int>(), 12) << row.what;
			EXPECT_GE(j["median_spacing_usecs"].get<int>(), 900) << row.what;
			EXPECT_EQ(j["checked"], true);
			EXPECT_EQ(j["caught"].get<int>() + j["not_caught"].get<int>() +
				      j["discarded"].get<int>(),
				  j["checks"].get<int>());
			EXPECT_EQ(j["program"], "runner_fixture");
		}
	}
	const json tested = json::parse(read_file(dir.path + "/0.json"), nullptr, false);
	ASSERT_FALSE(tested.is_discarded());
	// The text has U+FFFD for each byte that is not UTF-8; the bytes are
	// kept beside it, one base64 string per argument.
	EXPECT_EQ(tested["command"].back(),
		  "\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\"\\\x01\x1fé");
	ASSERT_EQ(tested["command_base64"].size(), tested["command"].size());
	EXPECT_EQ(base64_decoded(tested["command_base64"].back()), odd);
	EXPECT_EQ(base64_decoded(tested["command_base64"][0]), fixture);
	EXPECT_EQ(tested["status"], json::parse(R"({"exit": 0, "signal": null,
		"signal_number": null, "core_dumped": false})"));
	const json signalled = json::parse(read_file(dir.path + "/3.json"), nullptr, false);
	ASSERT_FALSE(signalled.is_discarded());
	EXPECT_EQ(signalled["status"]["signal"], "SIGTERM");
	EXPECT_EQ(signalled["status"]["signal_number"], SIGTERM);
	EXPECT_TRUE(signalled["status"]["exit"].is_null());
}

// -a: each process followed, as -v gives it. The first child is forked
// before the command catches the signal, so it never does; the second
// catches it and waits for a dozen.
TEST_F(verdict_run, json_verdict_lists_the_processes_under_dash_a)
{
	const temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir.path + "/tree.json";
	const outcome o = run_one(argv_list{"-as", "--json", path, "1ms", "URG"} +
				  command({"fork=sleep=300", "catch=" + urg, "fork=await=12",
					   "await=12", "wait", "wait"}));
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	const std::string text = read_file(path);
	const json j = json::parse(text, nullptr, false);
	ASSERT_FALSE(j.is_discarded()) << text;
	EXPECT_EQ(j["tested"], true) << text;
	EXPECT_EQ(j["processes_not_followed"], 0);
	EXPECT_EQ(j["threads_left_out"], 0);
	EXPECT_TRUE(j["other_processes"].is_null());
	ASSERT_TRUE(j["processes"].is_array()) << text;
	ASSERT_EQ(j["processes"].size(), 3U) << text;
	const std::set<std::string> keys = {"pid",
					    "name",
					    "is_command",
					    "count",
					    "sent",
					    "failed",
					    "lived_usecs",
					    "per_second",
					    "checks",
					    "blocked",
					    "threads",
					    "threads_signalled",
					    "threads_left_out",
					    "reached",
					    "reason"};
	int commands = 0;
	int reached = 0;
	int never_caught = 0;
	for (const auto &p : j["processes"]) {
		std::set<std::string> have;
		for (const auto &item : p.items())
			have.insert(item.key());
		EXPECT_EQ(have, keys) << p;
		EXPECT_GT(p["pid"].get<int>(), 0) << p;
		EXPECT_EQ(p["name"], "runner_fixture") << p;
		EXPECT_EQ(p["count"], 1) << p;
		commands += p["is_command"].get<bool>() ? 1 : 0;
		if (p["reached"].get<bool>()) {
			reached++;
			EXPECT_TRUE(p["reason"].is_null()) << p;
			EXPECT_GE(p["sent"].get<int>(), 12) << p;
			EXPECT_GE(p["threads_signalled"].get<int>(), 1) << p;
			EXPECT_GT(p["per_second"].get<int>(), 0) << p;
		} else if (p["reason"] == "never_caught") {
			never_caught++;
			EXPECT_EQ(p["sent"], 0) << p;
			EXPECT_FALSE(p["is_command"].get<bool>()) << p;
		}
	}
	EXPECT_EQ(commands, 1) << text;
	EXPECT_EQ(reached, 2) << text;
	EXPECT_EQ(never_caught, 1) << text;
	EXPECT_EQ(j["processes_reached"], reached);
}

// --json - would mix the verdict with the command's output, and a file
// that cannot be opened is refused before the command runs.
TEST_F(verdict_run, json_refuses_standard_output_and_a_bad_path)
{
	const std::vector<outcome> outcomes = run_all({
	    argv_list{"--json", "-", "1ms", "URG"} + command({"out=ran"}),
	    argv_list{"--json", "/nonexistent/dir/v.json", "1ms", "URG"} + command({"out=ran"}),
	    argv_list{"--json"},
	});
	for (const outcome &o : outcomes) {
		ASSERT_TRUE(o.ended);
		EXPECT_EQ(describe_status(o.status), "exit 125") << o.err;
		EXPECT_EQ(o.out, "");
	}
	EXPECT_EQ(outcomes[0].err.substr(0, outcomes[0].err.find('\n')),
		  "brivet-run: '-': --json needs a file: on standard output the verdict would mix "
		  "with the command's own output");
	EXPECT_EQ(outcomes[1].err,
		  "brivet-run: '/nonexistent/dir/v.json': No such file or directory\n");
	EXPECT_EQ(outcomes[2].err.substr(0, outcomes[2].err.find('\n')),
		  "brivet-run: '--json': needs a file to write the verdict to");
}

// The children of pid, from every thread's list.
std::vector<pid_t> children_of(pid_t pid)
{
	std::vector<pid_t> found;
	const std::string task = "/proc/" + std::to_string(pid) + "/task";
	std::error_code error;
	for (const auto &entry : std::filesystem::directory_iterator(task, error)) {
		std::istringstream in(read_file(entry.path().string() + "/children"));
		pid_t child = 0;
		while (in >> child)
			found.push_back(child);
	}
	return found;
}

// Opens each descriptor of pid past standard error through /proc, for
// writing, as the command could, and writes size bytes of data into each
// that opens. How many opened.
int write_into_descriptors(pid_t pid, const void *data, size_t size)
{
	// A pipe whose reader has gone (the helper's, say) must not end the test.
	struct sigaction ignore {};
	struct sigaction was {};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ignore, &was);
	int opened = 0;
	const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	std::error_code error;
	for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
		if (std::stoi(entry.path().filename().string()) <= 2)
			continue;
		const int fd = open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			continue;
		opened++;
		(void)!write(fd, data, size);
		close(fd);
	}
	sigaction(SIGPIPE, &was, nullptr);
	return opened;
}

// A command may open what the signalling child holds through
// /proc/CHILD/fd/N, as any process of the same user may; were the verdict
// a pipe, that would give it a writer, and a made-up record would pass a
// run that tested nothing. Done here from the test, which is as able.
TEST_F(verdict_run, verdict_cannot_be_forged_through_proc)
{
	temp_dir dir;
	const std::string path = dir.path + "/v.json";
	proc p =
	    start_program(runner_path, argv_list{"brivet-run", "-s", "--json", path, "1ms", "URG"} +
					   command({"sleep=400"}));
	// The child is brivet-run's other child, beside the command.
	pid_t child = -1;
	const int64_t deadline = now_usecs() + 3000000;
	while (child < 0 && now_usecs() < deadline) {
		const std::vector<pid_t> children = children_of(p.pid);
		if (children.size() == 2)
			child = children[1];
		else
			usleep(2000);
	}
	ASSERT_GT(child, 0) << "no signalling child seen";
	// Until the command's exec the child also holds the exec pipe, whose
	// byte would only make it end without a word; it points its standard
	// output (here a pipe) at /dev/null once that is over.
	const std::string stdout_link = "/proc/" + std::to_string(child) + "/fd/1";
	std::error_code link_error;
	while (std::filesystem::read_symlink(stdout_link, link_error) != "/dev/null" &&
	       now_usecs() < deadline)
		usleep(2000);
	ASSERT_EQ(std::filesystem::read_symlink(stdout_link, link_error), "/dev/null");
	struct verdict forged {};
	forged.size = sizeof forged;
	forged.signalling = 1;
	forged.checked = 1;
	forged.sent = 1000;
	forged.checks = 100;
	forged.handled = -1;
	forged.interrupted = -1;
	// Its 0 and 1 are /dev/null, 2 the test's own pipe.
	const int opened = write_into_descriptors(child, &forged, sizeof forged);
	const outcome o = [&p] {
		outcome r;
		r.err = read_fd(p.err, 5000);
		r.ended = wait_exit(p, 5000);
		r.status = p.status;
		return r;
	}();
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 125") << opened << " opened; " << o.err;
	nlohmann::json j = json_file(path);
	EXPECT_EQ(j["sent"], 0) << j;
	EXPECT_EQ(j["untested_reason"], "no_signal") << j;
}

// The process state letter of pid, or 0 once it is gone.
char state_of(pid_t pid)
{
	const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	const size_t paren = stat.rfind(") ");
	return paren == std::string::npos || paren + 2 >= stat.size() ? '\0' : stat[paren + 2];
}

// Nor can it end the signals early: under -s the child learns of the
// command's end from a channel that brivet-run closes, and a byte the
// command wrote into it, were it a pipe, would stop the child while the
// command ran on. brivet-run keeps both unreaped until the child is done.
TEST_F(verdict_run, end_of_command_cannot_be_forged_through_proc)
{
	proc p =
	    start_program(runner_path, argv_list{"brivet-run", "-sv", "1ms", "USR1"} +
					   command({"catch=10", "await=1", "pid", "sleep=600"}));
	const std::string line = read_fd(p.out, 5000, 1);
	ASSERT_EQ(line.substr(0, 4), "pid ") << line;
	const pid_t command_pid = std::stoi(line.substr(4));
	std::vector<pid_t> children = children_of(p.pid);
	std::erase(children, command_pid);
	ASSERT_EQ(children.size(), 1U) << "no signalling child seen";
	const pid_t child = children[0];
	const int opened = write_into_descriptors(child, "x", 1);
	// The child, read before the command: gone while the command still
	// ran means it stopped early.
	std::string fault;
	const int64_t deadline = now_usecs() + 300000;
	while (fault.empty() && now_usecs() < deadline) {
		const char child_state = state_of(child);
		const char command_state = state_of(command_pid);
		if ((child_state == 'Z' || child_state == 0) && command_state != 'Z' &&
		    command_state != 0)
			fault = "the child ended while the command ran";
		usleep(1000);
	}
	const std::string err = read_fd(p.err, 5000);
	ASSERT_TRUE(wait_exit(p, 5000));
	EXPECT_EQ(fault, "") << opened << " opened; " << err;
	EXPECT_EQ(describe_status(p.status), "exit 0") << err;
}

// Before the command's exec the child waits on a channel that the exec
// closes and a failed exec writes a byte into. The command's exec is held
// here while a byte is written into whatever of the child's opens through
// /proc: were the channel a pipe, the child would take it for a failed
// exec and end without a word, and the run, silent, would pass for tested.
TEST_F(verdict_run, exec_channel_cannot_be_forged_through_proc)
{
	for (const char *form : {"-v", "-sv"}) {
		EXPECT_CHILD_PASSES(in_child([form]() -> std::string {
			// The helper form's child is an orphan, adopted here.
			prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
			const int listener = hold(SYS_execve);
			if (listener < 0)
				return std::string("SKIP: no seccomp listener: ") + strerror(errno);
			proc p = start_program(runner_path,
					       argv_list{"brivet-run", form, "1ms", "USR1"} +
						   command({"catch=10", "await=5"}));
			struct seccomp_notif call {};
			// brivet-run's own exec, then the command's.
			if (!wait_held(listener, 5000, &call) || !release(listener, call.id) ||
			    !wait_held(listener, 5000, &call))
				return "the command's exec was never held";
			const auto command_pid = static_cast<pid_t>(call.pid);
			std::vector<pid_t> others;
			const int64_t deadline = now_usecs() + 3000000;
			while (others.empty() && now_usecs() < deadline) {
				others = std::string(form) == "-sv" ? children_of(p.pid)
								    : children_of(getpid());
				std::erase(others, command_pid);
				std::erase(others, p.pid);
				if (others.empty())
					usleep(2000);
			}
			if (others.size() != 1)
				return "no signalling child seen";
			const int opened = write_into_descriptors(others[0], "x", 1);
			release(listener, call.id);
			const std::string err = read_fd(p.err, 8000);
			if (!wait_exit(p, 5000))
				return "brivet-run did not end";
			std::string fault;
			if (describe_status(p.status) != "exit 0" ||
			    err.find("brivet-run: sent ") == std::string::npos)
				fault = std::string(form) + ": " + describe_status(p.status) +
					", " + std::to_string(opened) + " opened: " + err;
			// The helper form's child comes back here to be reaped.
			int status = 0;
			const int64_t reap_by = now_usecs() + 2000000;
			while (waitpid(others[0], &status, WNOHANG) == 0 && now_usecs() < reap_by)
				usleep(2000);
			end_children();
			return fault;
		}));
	}
}

// How long the command ran is its time from its start to its end, however
// late the signalling child comes to look. The child is held at its first
// call (its timer slack) while the command runs: held until the command has
// ended, it saw nothing run and says so, the time unknown; held for part of
// the run, the time is still the command's whole 600 ms.
TEST_F(verdict_run, time_ran_is_the_commands_however_late_the_child_starts)
{
	const std::string name = "'" + fixture + "'";
	const struct {
		argv_list options;
		argv_list steps;
		bool to_the_end;
		std::string status;
	} table[] = {
	    // As `sh -c 'trap : URG; sleep 0.01'`.
	    {{}, {"pid", "catch=" + urg, "sleep=10"}, true, "exit 0"},
	    {{"-sv"}, {"pid", "catch=" + urg, "sleep=10"}, true, "exit 125"},
	    {{"-s"}, {"pid", "catch=" + urg, "sleep=600"}, false, "exit 0"},
	};
	for (const auto &row : table) {
		EXPECT_CHILD_PASSES(in_child([&row, &name]() -> std::string {
			// Set before the filter, which holds this process's prctl too.
			prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
			const temp_dir dir;
			const std::string path = dir.path + "/verdict.json";
			const int listener = hold(SYS_prctl);
			if (listener < 0)
				return std::string("SKIP: no seccomp listener: ") + strerror(errno);
			const argv_list json_option = {"--json", path};
			proc p = start_program(
			    runner_path, argv_list{"brivet-run"} + row.options +
					     (row.options.empty() ? argv_list{} : json_option) +
					     argv_list{"1ms", "URG"} + command(row.steps));
			struct seccomp_notif call {};
			for (;;) {
				if (!wait_held(listener, 5000, &call))
					return "the child never set its timer slack";
				if (call.data.args[0] == PR_SET_TIMERSLACK)
					break;
				release(listener, call.id);
			}
			const std::string line = read_fd(p.out, 5000, 1);
			if (line.rfind("pid ", 0) != 0)
				return "the command said " + line;
			const pid_t command_pid = std::stoi(line.substr(4));
			if (row.to_the_end) {
				// Ended, and left unreaped by its parent for now.
				const int64_t deadline = now_usecs() + 5000000;
				while (state_of(command_pid) != 'Z' && now_usecs() < deadline)
					usleep(1000);
				if (state_of(command_pid) != 'Z')
					return "the command did not end";
			} else {
				usleep(150000);
			}
			release(listener, call.id);
			// Every later prctl goes on too, however late it comes: a
			// sanitizer's runtime makes its own in each process it starts.
			std::atomic<bool> done{false};
			std::thread releaser([&done, listener] {
				struct seccomp_notif later {};
				while (!done)
					if (wait_held(listener, 20, &later))
						release(listener, later.id);
			});
			const std::string err = read_fd(p.err, 8000);
			const bool ended = wait_exit(p, 5000);
			done = true;
			releaser.join();
			if (!ended)
				return "brivet-run did not end";
			end_children();
			std::string fault;
			if (describe_status(p.status) != row.status)
				fault += describe_status(p.status) + ": " + err;
			if (row.options.empty() &&
			    err !=
				"brivet-run: sent no signal: the signalling child started after " +
				    name + " ended\n")
				fault += "the line: " + err;
			if (row.options.empty())
				return fault;
			const json j = json::parse(read_file(path), nullptr, false);
			if (!j.is_object())
				return fault + "no JSON: " + read_file(path);
			if (row.to_the_end && !j["ran_usecs"].is_null())
				fault += "ran_usecs of a run not seen: " + j.dump();
			if (row.to_the_end &&
			    err.find("; the signalling child started after it ended") ==
				std::string::npos)
				fault += "the summary: " + err;
			if (!row.to_the_end && (!j["ran_usecs"].is_number_integer() ||
						j["ran_usecs"].get<int64_t>() < 600000))
				fault += "ran_usecs short of the command's 600 ms: " + j.dump();
			return fault;
		}));
	}
}

// A command that takes the signalling child's end of the verdict channel
// with pidfd_getfd, as any process of its user may, and sends a record of
// its own there: the kernel says the command sent it, not the child, so the
// run has no account, as when the child dies; it never passes as 5000 sent.
// The same for a byte written into brivet-run's end of the channel that
// tells the child the command has ended: the child stopped signalling a
// command that ran on, and its account passed the run.
TEST_F(verdict_run, verdict_sent_on_an_end_taken_from_the_child_is_not_taken)
{
	const temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir.path + "/verdict.json";
	const struct {
		argv_list options;
		std::string mode;
		std::string status;
	} table[] = {
	    {{"-s"}, "", "exit 125"},
	    {{"-sv"}, "", "exit 125"},
	    // Without -s the command's status stands; the file says no account.
	    {{"--json", path}, "", "exit 0"},
	    {{"-sv"}, "end", "exit 125"},
	};
	for (const auto &row : table) {
		const outcome o =
		    run_one(row.options + argv_list{"1ms", "URG", FORGE_FIXTURE_PATH} +
			    (row.mode.empty() ? argv_list{} : argv_list{row.mode}));
		const std::string name = row.options[0] + " " + row.mode;
		ASSERT_TRUE(o.ended) << name;
		// The attack reached the socket, or the test shows nothing. Caught
		// just after its fork, the child holds both ends of the channel.
		const std::string said = row.mode.empty() ? "forged " : "ended ";
		EXPECT_TRUE(o.out.rfind(said, 0) == 0 && std::stoi(o.out.substr(said.size())) >= 1)
		    << name << ": " << o.out;
		EXPECT_EQ(describe_status(o.status), row.status) << name << ": " << o.err;
		EXPECT_EQ(o.err.find("5000"), std::string::npos) << name << ": " << o.err;
		if (row.options[0] == "--json") {
			const json j = json::parse(read_file(path), nullptr, false);
			ASSERT_TRUE(j.is_object()) << read_file(path);
			EXPECT_TRUE(j["sent"].is_null()) << j.dump();
		} else {
			EXPECT_NE(o.err.find("the signalling child gave no account"),
				  std::string::npos)
			    << name << ": " << o.err;
		}
	}
}

#ifdef RUNNER_PRELOAD_PATH
// LD_PRELOAD splits at spaces and colons, so an install under such a path
// is refused with the reason, not run into a failure that looks like the
// command's.
TEST_F(verdict_run, dash_c_refuses_a_library_path_that_ld_preload_would_split)
{
	const temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	for (const std::string name : {"a b", "a:b"}) {
		const std::string base = dir.path + "/" + name;
		const std::string lib_dir = base + "/" + RUNNER_PRELOAD_SUBDIR;
		std::filesystem::create_directories(lib_dir);
		std::filesystem::copy_file(runner_path, base + "/brivet-run");
		std::filesystem::copy_file(
		    RUNNER_PRELOAD_PATH,
		    lib_dir + "/" + std::filesystem::path(RUNNER_PRELOAD_PATH).filename().string());
		proc p = start_program(base + "/brivet-run",
				       argv_list{"brivet-run", "-c", "1ms", "URG"} +
					   command({"out=ran"}));
		const std::string out = read_fd(p.out, 5000);
		const std::string err = read_fd(p.err, 5000);
		ASSERT_TRUE(wait_exit(p, 5000));
		EXPECT_EQ(describe_status(p.status), "exit 125") << err;
		EXPECT_EQ(out, "");
		EXPECT_NE(err.find("' holds a space or a colon, where LD_PRELOAD would split it"),
			  std::string::npos)
		    << err;
	}
}
#endif

// As PID 1 of a PID namespace, a container's entry point, the kernel ends
// every other process of it as brivet-run's command ends: brivet-run stays
// the parent, and its line still comes.
TEST_F(verdict_run, pid_one_still_says_what_the_run_tested)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
			return std::string("SKIP: no new PID namespace: ") + strerror(errno);
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return std::string("SKIP: mounts not private: ") + strerror(errno);
		start_options options;
		options.prepare = [] {
			if (mount("proc", "/proc", "proc", 0, nullptr) != 0)
				_exit(120);
		};
		proc p = start_program(runner_path,
				       argv_list{"brivet-run", "-v", "1ms", "URG"} +
					   command({"catch=" + urg, "await=5", "exit=3"}),
				       options);
		const std::string err = read_fd(p.err, 5000);
		if (!wait_exit(p, 5000))
			return "did not end";
		if (describe_status(p.status) != "exit 3" || err.rfind("brivet-run: sent ", 0) != 0)
			return describe_status(p.status) + ": " + err;
		return "";
	}));
}

#ifdef STATIC_RUNNER_PATH
// The root that the runs below enter: set before each fork, read after.
std::string empty_root;

void enter_empty_root()
{
	if (chroot(empty_root.c_str()) != 0 || chdir("/") != 0)
		_exit(121);
}

// The static brivet-run where nothing else is, as in a container built from
// scratch: /proc, but no /dev. The signalling child needs /dev/null, and
// opened it only once the command ran, so it died unseen and the command ran
// unsignalled with its own status. Refused before the command starts, in
// every form, with one line; with /dev/null there the same root runs.
TEST_F(verdict_run, static_brivet_run_without_dev_null_refuses_before_the_command)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
		const temp_dir dir;
		if (dir.path.empty())
			return "no temporary directory";
		if (unshare(CLONE_NEWNS) != 0)
			return std::string("SKIP: no new mount namespace: ") + strerror(errno);
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			return std::string("SKIP: mounts not private: ") + strerror(errno);
		std::error_code error;
		std::filesystem::copy_file(STATIC_RUNNER_PATH, dir.path + "/brivet-run", error);
		std::filesystem::copy_file(STATIC_COMMAND_FIXTURE, dir.path + "/command", error);
		std::filesystem::create_directory(dir.path + "/proc", error);
		if (error)
			return "the root not made: " + error.message();
		if (mount("proc", (dir.path + "/proc").c_str(), "proc", 0, nullptr) != 0)
			return std::string("SKIP: cannot mount /proc: ") + strerror(errno);
		empty_root = dir.path;
		start_options options;
		options.prepare = enter_empty_root;
		const argv_list command = {"/command", "out=ran", "catch=" + urg, "sleep=100"};
		const auto run = [&](const argv_list &args) {
			proc p = start_program("/brivet-run",
					       argv_list{"brivet-run"} + args + command, options);
			outcome o;
			o.out = read_fd(p.out, 8000);
			o.err = read_fd(p.err, 8000);
			o.ended = wait_exit(p, 8000);
			o.status = p.status;
			return o;
		};
		const argv_list forms[] = {
		    {"-v", "1ms", "URG"},
		    {"-sv", "1ms", "URG"},
		    {"--json", "/verdict.json", "1ms", "URG"},
		    {"-av", "1ms", "URG"},
		    {"-sav", "1ms", "URG"},
		    {"-v", "1ms", "STOP"},
		    {"-c", "1ms", "URG"},
		};
		std::string fault;
		for (const argv_list &form : forms) {
			const outcome o = run(form);
			const bool preload = form[0] == "-c";
			// -c finds no library in such a root, and says so first.
			const bool line_ok =
			    preload
				? std::count(o.err.begin(), o.err.end(), '\n') == 1 &&
				      o.err.back() == '\n'
				: o.err == "brivet-run: '/dev/null': No such file or directory\n";
			if (!o.ended || describe_status(o.status) != "exit 125" || !o.out.empty() ||
			    !line_ok)
				fault += form[0] + " " + form[form.size() - 1] + ": " +
					 describe_status(o.status) + ", out '" + o.out +
					 "', err '" + o.err + "'; ";
		}
		if (std::filesystem::exists(dir.path + "/verdict.json"))
			fault += "--json made its file though nothing ran; ";
		// With /dev/null the same root runs, and the run is tested.
		std::filesystem::create_directory(dir.path + "/dev", error);
		(void)!std::ofstream(dir.path + "/dev/null");
		if (mount("/dev/null", (dir.path + "/dev/null").c_str(), nullptr, MS_BIND,
			  nullptr) != 0)
			return fault + "/dev/null not bound: " + strerror(errno);
		const outcome o = run({"-v", "1ms", "URG"});
		if (describe_status(o.status) != "exit 0" || o.out != "ran\n" ||
		    o.err.rfind("brivet-run: sent ", 0) != 0)
			fault +=
			    "with /dev/null: " + describe_status(o.status) + ", " + o.out + o.err;
		end_children();
		return fault;
	}));
}
#endif

#ifdef STATIC_COMMAND_FIXTURE
// A set-user-ID program that the loader runs in secure mode drops
// LD_PRELOAD: through env, which -c reaches, the run is untested. Needs
// root, to give the copy to another user, and a file system that honours
// the bit.
TEST_F(verdict_run, dash_c_exec_into_a_set_user_id_program_is_untested)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to make a set-user-ID program of another user";
	const temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	struct statvfs fs {};
	if (statvfs(dir.path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0)
		GTEST_SKIP() << dir.path << " is mounted nosuid";
	const std::string copy = dir.path + "/setuid_fixture";
	std::filesystem::copy_file(fixture, copy);
	ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
	ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
	ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
	// The fault showed in about half of the runs: several side by side.
	std::vector<nlohmann::json> verdicts;
	const std::vector<outcome> outcomes = run_judged(
	    std::vector<argv_list>(4, {"-c", "-s", "100", "URG", "env", copy, "sleep=200"}), dir,
	    &verdicts);
	for (size_t i = 0; i < outcomes.size(); i++) {
		const outcome &o = outcomes[i];
		ASSERT_TRUE(o.ended);
		EXPECT_EQ(describe_status(o.status), "exit 125") << o.err;
		EXPECT_TRUE(verdicts[i]["untested_reason"] == "discarded" ||
			    verdicts[i]["untested_reason"] == "no_signal")
		    << verdicts[i];
	}
}
#endif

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
TEST(verdict_kind_of, names_what_made_a_run_untested)
{
	const auto with = [](auto change) {
		struct verdict v {};
		v.signalling = 1;
		v.checked = 1;
		v.sent = 100;
		v.checks = 20;
		v.handled = -1;
		v.interrupted = -1;
		change(v);
		return verdict_kind_of(&v);
	};
	EXPECT_EQ(with([](struct verdict &) {}), verdict_tested);
	EXPECT_EQ(with([](struct verdict &v) { v.sent = 0; }), verdict_ended_first);
	EXPECT_EQ(with([](struct verdict &v) {
			  v.sent = 0;
			  v.signalling = 0;
		  }),
		  verdict_never_caught);
	// -a: tested when one process was, whatever the sums say.
	EXPECT_EQ(with([](struct verdict &v) {
			  v.all = 1;
			  v.blocked = 20;
			  v.reached = 1;
		  }),
		  verdict_tested);
	EXPECT_EQ(with([](struct verdict &v) { v.all = 1; }), verdict_blocked);
	EXPECT_EQ(with([](struct verdict &v) { v.blocked = 11; }), verdict_blocked);
	// Pending in an uninterruptible call is not blocked.
	EXPECT_EQ(with([](struct verdict &v) { v.uninterruptible = 20; }), verdict_tested);
	EXPECT_EQ(with([](struct verdict &v) { v.discarded = 10; }), verdict_tested);
	EXPECT_EQ(with([](struct verdict &v) { v.discarded = 11; }), verdict_discarded);
	EXPECT_EQ(with([](struct verdict &v) { v.uncaught = 11; }), verdict_uncaught);
	EXPECT_EQ(with([](struct verdict &v) {
			  v.uncaught = 6;
			  v.discarded = 5;
		  }),
		  verdict_uncaught);
	// Too few checks to judge.
	EXPECT_EQ(with([](struct verdict &v) {
			  v.checks = 9;
			  v.discarded = 9;
		  }),
		  verdict_tested);
	EXPECT_EQ(with([](struct verdict &v) { v.handled = 0; }), verdict_not_handled);
	EXPECT_EQ(with([](struct verdict &v) {
			  v.handled = 0;
			  v.sent = 9;
		  }),
		  verdict_tested);
	EXPECT_EQ(with([](struct verdict &v) {
			  v.handled = 0;
			  v.handler = handler_own;
		  }),
		  verdict_tested);
	EXPECT_EQ(with([](struct verdict &v) { v.handled = 1; }), verdict_tested);
}

} // namespace
