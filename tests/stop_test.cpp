// SPDX-License-Identifier: ISC
// STOP, brivet-run's stop-and-continue cycle, against a command that
// catches no signal (fixtures/stop_command.cpp): what it meets, what the
// report says, and that no stop outlives the run or reaches the caller.
#include "harness.h"
#include "json_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string runner_path = RUNNER_PATH;
const std::string fixture = STOP_FIXTURE_PATH;
const std::string static_fixture = STOP_STATIC_FIXTURE_PATH;

proc run(const argv_list &args, const start_options &options = {})
{
	return run_brivet_run(args, options);
}

// The kernel discards TSTP, TTIN and TTOU sent to a process of an orphaned
// group, as every one is where the tests run in the group of a session
// leader (a service, a container's first process): there no stop would
// ever take hold. In a group of its own, whose parent is this test, the
// run's is not orphaned.
proc run_in_group(const argv_list &args)
{
	start_options options;
	options.prepare = [] { setpgid(0, 0); };
	return run(args, options);
}

outcome run_to_end(const argv_list &args, int timeout_ms = 8000)
{
	proc p = run(args);
	return finish(p, timeout_ms);
}

// One field of /proc/PID/stat after the name: 0 the state, 1 the parent.
std::string stat_field(pid_t pid, int field)
{
	std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	std::getline(file, line);
	const size_t close = line.rfind(')');
	if (close == std::string::npos)
		return "";
	std::istringstream rest(line.substr(close + 2));
	std::string value;
	for (int i = 0; i <= field && rest >> value; i++) {
	}
	return value;
}

char state_of(pid_t pid)
{
	const std::string state = stat_field(pid, 0);
	return state.empty() ? '?' : state[0];
}

// Waits up to timeout_ms for every one of pids to be in state.
bool all_in_state(const std::vector<pid_t> &pids, char state, int timeout_ms)
{
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	for (;;) {
		if (std::all_of(pids.begin(), pids.end(),
				[state](pid_t pid) { return state_of(pid) == state; }))
			return true;
		if (now_usecs() >= deadline)
			return false;
		usleep(2000);
	}
}

std::string comm_of(pid_t pid)
{
	std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
	std::string name;
	std::getline(file, name);
	return name;
}

// Every process below pid, from the children lists of all its threads.
std::vector<pid_t> descendants(pid_t pid)
{
	std::vector<pid_t> found;
	std::vector<pid_t> todo{pid};
	while (!todo.empty()) {
		const pid_t at = todo.back();
		todo.pop_back();
		std::ifstream tasks("/proc/" + std::to_string(at) + "/task/" + std::to_string(at) +
				    "/children");
		pid_t child = 0;
		while (tasks >> child) {
			found.push_back(child);
			todo.push_back(child);
		}
	}
	return found;
}

// The first process below root named name, waited for up to timeout_ms;
// -1 when none came.
pid_t find_below(pid_t root, const std::string &name, int timeout_ms, pid_t other_than = -1)
{
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	while (now_usecs() < deadline) {
		for (const pid_t pid : descendants(root))
			if (pid != other_than && comm_of(pid) == name)
				return pid;
		usleep(2000);
	}
	return -1;
}

// Waits up to timeout_ms for a child of this process, the subreaper, to
// end, and reaps it. true when it did.
bool reaped_within(pid_t pid, int timeout_ms, int *status)
{
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	while (now_usecs() < deadline) {
		const pid_t got = waitpid(pid, status, WNOHANG);
		if (got == pid)
			return true;
		if (got < 0 && errno != EINTR)
			return false;
		usleep(2000);
	}
	return false;
}

// The number that follows text in s, or -1.
long long number_after(const std::string &s, const std::string &text)
{
	const size_t at = s.find(text);
	return at == std::string::npos ? -1 : strtoll(s.c_str() + at + text.size(), nullptr, 10);
}

class stop_cycle : public testing::Test {
      protected:
	subreaper_guard reaper;
};

struct refusal {
	const char *name;
	// cppcheck-suppress unusedStructMember ; read through GetParam(), unseen by cppcheck
	argv_list args;
	// cppcheck-suppress unusedStructMember ; read through GetParam(), unseen by cppcheck
	const char *reason;
};

void PrintTo(const refusal &r, std::ostream *os)
{
	*os << r.name;
}

class refuses : public stop_cycle, public testing::WithParamInterface<refusal> {};

// Sent at once, a stop signal stopped the command for ever: -n with one
// never runs the command. A handler changes nothing in a stop: -c with
// STOP is refused too.
TEST_P(refuses, before_the_command_runs)
{
	argv_list args = GetParam().args;
	args.insert(args.end(), {fixture, "spin", "1"});
	const outcome o = run_to_end(args);
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 125");
	EXPECT_EQ(o.out, "") << "the command ran";
	EXPECT_NE(o.err.find(GetParam().reason), std::string::npos) << o.err;
	EXPECT_NE(o.err.find("Try 'brivet-run --help' for more information."), std::string::npos)
	    << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    stop, refuses,
    testing::Values(
	refusal{"n_STOP",
		{"-n", "1ms", "STOP"},
		"'STOP': a stop-and-continue cycle waits for no handler; drop -n"},
	refusal{"n_19", {"-n", "1ms", std::to_string(SIGSTOP)}, "a stop-and-continue cycle waits"},
	refusal{
	    "n_TSTP", {"-n", "1ms", "TSTP"}, "'TSTP': would stop a command that does not catch it"},
	refusal{"n_TTIN", {"-nv", "1ms", "SIGTTIN"}, "would stop a command that does not catch it"},
	refusal{"n_TTOU", {"-sn", "1ms", "ttou"}, "would stop a command that does not catch it"},
	refusal{"c_STOP", {"-c", "1ms", "STOP"}, "no handler changes a stop; drop -c"}),
    [](const testing::TestParamInfo<refusal> &p) { return std::string(p.param.name); });

struct program {
	const char *name;
	// cppcheck-suppress unusedStructMember ; read through GetParam(), unseen by cppcheck
	std::string path;
};

void PrintTo(const program &p, std::ostream *os)
{
	*os << p.name;
}

class catches_nothing : public stop_cycle, public testing::WithParamInterface<program> {
      protected:
	void SetUp() override
	{
		stop_cycle::SetUp();
		if (GetParam().path.empty())
			GTEST_SKIP() << "no static C library to build the static fixture";
	}
};

// A program that takes EINTR for an error, with no handler at all: the
// stop and continue alone make epoll_wait and a worker's recv with a
// timeout fail, in every run; without brivet-run it passes. Runs side by
// side, so that a fault costs one bound, not one per run.
TEST_P(catches_nothing, fails_on_eintr_in_every_run)
{
	const std::string &path = GetParam().path;
	const argv_list calls[][2] = {{{"epoll"}, {"epoll_wait: Interrupted system call"}},
				      {{"recv"}, {"recv: Interrupted system call"}}};
	for (const auto &call : calls) {
		const std::string &what = call[0][0];
		proc plain = start_program(path, {path, what, "50"});
		const outcome alone = finish(plain, 5000);
		ASSERT_TRUE(alone.ended);
		EXPECT_EQ(describe_status(alone.status), "exit 0") << what << alone.err;

		std::vector<proc> runs;
		runs.reserve(4);
		for (int i = 0; i < 4; i++)
			runs.push_back(run({"1ms", "STOP", path, what, "3000"}));
		for (proc &p : runs) {
			const outcome o = finish(p, 8000);
			ASSERT_TRUE(o.ended) << what;
			EXPECT_EQ(describe_status(o.status), "exit 1") << what << o.err;
			EXPECT_NE(o.err.find(call[1][0]), std::string::npos) << o.err;
		}
	}
}

// The retries count what the stops interrupted; -v counts the cycles.
TEST_P(catches_nothing, sound_form_passes_and_is_counted)
{
	const std::string &path = GetParam().path;
	temp_dir dir;
	const std::string json = dir.path + "/v.json";
	for (const std::string what : {"epoll", "recv"}) {
		const outcome o =
		    run_to_end({"-v", "--json", json, "1ms", "STOP", path, what + "-retry", "400"});
		ASSERT_TRUE(o.ended);
		EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
		// The retries show that the cycle reached the blocking call.
		EXPECT_GE(number_after(o.out, what + " EINTR "), 1) << o.out;
		// -v's summary, as its start is documented.
		EXPECT_EQ(o.err.rfind("brivet-run: stopped and continued '" + path + "' ", 0), 0)
		    << o.err;
		nlohmann::json j = json_file(json);
		ASSERT_TRUE(j.is_object()) << o.err;
		EXPECT_GE(j["sent"].get<long long>(), 1) << j;
		EXPECT_GE(j["stop_median_usecs"].get<long long>(), 0) << j;
		// Blocked in epoll_wait, or in recv and pthread_join, nearly all the
		// time; a loaded machine may find it runnable, not yet back in it.
		EXPECT_GE(j["stop_in_call"].get<long long>(), 1) << j;
		EXPECT_EQ(j["tested"], true) << j;
	}
}

INSTANTIATE_TEST_SUITE_P(stop, catches_nothing,
			 testing::Values(program{"dynamic", fixture},
					 program{"static", static_fixture}),
			 [](const testing::TestParamInfo<program> &p) {
				 return std::string(p.param.name);
			 });

// --json: sent counts the cycles, and the stop fields say the rest.
TEST_F(stop_cycle, json_verdict_counts_the_cycles)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir.path + "/verdict.json";
	const outcome o = run_to_end({"--json", path, "1ms", "STOP", fixture, "vfork", "300"});
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	std::ifstream in(path);
	const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
	ASSERT_FALSE(j.is_discarded());
	EXPECT_EQ(j["signal"], "SIGSTOP");
	EXPECT_GE(j["sent"].get<long long>(), 1) << j.dump();
	EXPECT_GE(j["stop_overran"].get<long long>(), 1) << j.dump();
	EXPECT_EQ(j["stop_left_alone"], 0) << j.dump();
	EXPECT_GE(j["stop_median_usecs"].get<long long>(), 0) << j.dump();
	EXPECT_LE(j["stop_in_call"].get<long long>(), j["sent"].get<long long>()) << j.dump();
	EXPECT_EQ(j["tested"], true) << j.dump();
}

// A run that completed no cycle tested nothing, -s or not: STOP implies it.
TEST_F(stop_cycle, run_with_no_cycle_is_untested)
{
	temp_dir dir;
	const std::string json = dir.path + "/v.json";
	// Long enough that the child sees it run on a busy machine.
	const outcome o = run_to_end({"--json", json, "1s", "STOP", fixture, "spin", "200"});
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 125");
	EXPECT_EQ(o.out, "spun\n");
	// One line, naming the command.
	EXPECT_EQ(o.err.rfind("brivet-run: ", 0), 0) << o.err;
	EXPECT_NE(o.err.find("'" + fixture + "'"), std::string::npos) << o.err;
	EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
	nlohmann::json j = json_file(json);
	EXPECT_EQ(j["sent"], 0) << j;
	EXPECT_EQ(j["untested_reason"], "no_signal") << j;
	// A command that fails keeps its status; 19 is STOP.
	const outcome failed = run_to_end({"--json", json, "1s", "19", "sh", "-c", "exit 3"});
	EXPECT_EQ(describe_status(failed.status), "exit 3");
	EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
	EXPECT_NE(failed.err.find("'sh'"), std::string::npos) << failed.err;
	// Ended before the child read its name, "program" may be empty.
	nlohmann::json k = json_file(json);
	EXPECT_EQ(k["untested_reason"], "no_signal") << k;
}

// A main thread that has ended stays a zombie, never stopped: the stop
// is whole once the threads left have stopped.
TEST_F(stop_cycle, ended_main_thread_is_not_waited_for)
{
	temp_dir dir;
	const std::string json = dir.path + "/v.json";
	const outcome o =
	    run_to_end({"--json", json, "1ms", "STOP", RUNNER_FIXTURE_PATH, "detach", "sleep=300"});
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	// Waited for, every stop would overrun and none complete.
	nlohmann::json j = json_file(json);
	EXPECT_GE(j["sent"].get<long long>(), 1) << j;
	EXPECT_EQ(j["tested"], true) << j;
}

// A thread held in vfork does not stop: each stop is continued at the
// bound and counted, and the cycles go on once the vfork ends. Held 300
// ms: a stop begun in its first 250 ms overruns the 50 ms bound, where at
// 120 ms a busy machine that kept the signalling child 70 ms from a CPU
// could let the vfork end first.
TEST_F(stop_cycle, stop_that_cannot_take_hold_is_counted)
{
	temp_dir dir;
	const std::string json = dir.path + "/v.json";
	const outcome o =
	    run_to_end({"-v", "--json", json, "1ms", "STOP", fixture, "vfork", "300"});
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	nlohmann::json j = json_file(json);
	EXPECT_GE(j["stop_overran"].get<long long>(), 1) << j;
	EXPECT_GE(j["sent"].get<long long>(), 1) << "no cycle completed after the vfork: " << j;
	// -v's words for them.
	EXPECT_NE(o.err.find(" did not take hold within 50 ms and were continued anyway"),
		  std::string::npos)
	    << o.err;
	// Without -v, the overruns are the line.
	const outcome quiet = run_to_end({"1ms", "STOP", fixture, "vfork", "300"});
	EXPECT_EQ(describe_status(quiet.status), "exit 0") << quiet.err;
	EXPECT_NE(quiet.err.find(" stops of '" + fixture +
				 "' did not take hold within 50 ms (a thread in an "
				 "uninterruptible call) and were continued anyway\n"),
		  std::string::npos)
	    << quiet.err;
}

// A stop is whole once every thread has stopped, not the first: beside a
// thread held in vfork, another that stops at once leaves the stop short
// of whole, and each stop begun in the 500 ms overruns the bound.
TEST_F(stop_cycle, stop_is_whole_only_once_every_thread_stopped)
{
	const outcome o = run_to_end({"-v", "1ms", "STOP", fixture, "vfork-beside", "500"});
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	EXPECT_GE(number_after(o.err, "of the stops; "), 4) << o.err;
}

// The median stop is the median: a command 5 ms in vfork of every 25
// makes one stop in twenty or so take milliseconds, the rest tens of
// microseconds.
TEST_F(stop_cycle, median_stop_is_not_the_longest)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir.path + "/verdict.json";
	const outcome o = run_to_end({"--json", path, "1ms", "STOP", fixture, "vforks", "600"});
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	ASSERT_GE(number_after(o.out, "vforks "), 10) << o.out;
	std::ifstream in(path);
	const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
	ASSERT_TRUE(j.is_object());
	ASSERT_GE(j["sent"].get<long long>(), 50) << j.dump();
	EXPECT_LT(j["stop_median_usecs"].get<long long>(), 2000) << j.dump();
}

// The command's own stop is not brivet-run's to undo: it stays stopped
// until someone else continues it, and the report says so. The fixture
// counts the continues that are not this test's, which comes by sigqueue.
// A stop of its own that lands as brivet-run stops it is one stop, ended by
// brivet-run's continue, and a loaded machine makes that window wide: a
// few such continues, against one for each cycle if brivet-run undid
// stops that are not its own.
TEST_F(stop_cycle, stop_made_by_another_is_left_alone)
{
	temp_dir dir;
	const std::string json = dir.path + "/v.json";
	proc p = run({"--json", json, "1ms", "STOP", fixture, "self-stop"});
	const pid_t command = find_below(p.pid, "stop_command", 3000);
	ASSERT_GT(command, 0);
	// Stopped, by itself or by a cycle; by itself soon after.
	int64_t deadline = now_usecs() + 3000000;
	bool stopped = state_of(command) == 'T';
	for (; !stopped && now_usecs() < deadline; stopped = state_of(command) == 'T')
		usleep(1000);
	ASSERT_TRUE(stopped);
	// Many cycles' worth, for brivet-run to continue it if it would.
	usleep(500000);
	// Until it has ended: one sent before its stop leaves it to the next.
	deadline = now_usecs() + 3000000;
	const union sigval nothing = {0};
	for (char state = 'T'; state != 'Z' && state != '?' && now_usecs() < deadline;
	     state = state_of(command)) {
		sigqueue(command, SIGCONT, nothing);
		usleep(20000);
	}
	const outcome o = finish(p, 5000);
	ASSERT_TRUE(o.ended);
	const long long by_kill = number_after(o.out, "continued after ");
	EXPECT_EQ(o.out, "continued after " + std::to_string(by_kill) + " by kill\n");
	nlohmann::json j = json_file(json);
	ASSERT_TRUE(j.is_object()) << o.err;
	const auto left_alone = j["stop_left_alone"].get<long long>();
	EXPECT_GE(left_alone, 10) << j;
	EXPECT_GE(by_kill, 0);
	EXPECT_LT(by_kill * 10, left_alone) << o.out << o.err;
}

// A thread in a tracer's stop (a debugger's) is another's stop too: left
// alone while it lasts, never stopped over nor waited for. The test is
// the tracer for 300 ms, and detaches before any check.
TEST_F(stop_cycle, traced_stop_is_left_alone)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir.path + "/verdict.json";
	proc p = run({"--json", path, "1ms", "STOP", fixture, "epoll-retry", "800"});
	const pid_t command = find_below(p.pid, "stop_command", 3000);
	ASSERT_GT(command, 0);
	std::string traced = "not traced";
	if (ptrace(PTRACE_SEIZE, command, nullptr, nullptr) == 0) {
		int status = 0;
		if (ptrace(PTRACE_INTERRUPT, command, nullptr, nullptr) == 0 &&
		    waitpid(command, &status, __WALL) == command)
			traced = state_of(command) == 't' ? "" : std::string(1, state_of(command));
		usleep(300000);
		ptrace(PTRACE_DETACH, command, nullptr, nullptr);
	}
	EXPECT_EQ(traced, "") << strerror(errno);
	const outcome o = finish(p, 5000);
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	std::ifstream in(path);
	const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
	ASSERT_TRUE(j.is_object()) << o.err;
	EXPECT_GE(j["stop_left_alone"].get<long long>(), 10) << j.dump();
	// One stop under way as the tracer came may wait in vain.
	EXPECT_LE(j["stop_overran"].get<long long>(), 1) << j.dump();
}

// The caller is brivet-run's parent, as a shell is: it must see neither a
// stop nor a continue, only the end.
TEST_F(stop_cycle, caller_sees_no_stop)
{
	proc p = run({"100us", "STOP", fixture, "epoll-retry", "300"});
	const int64_t deadline = now_usecs() + 5000000;
	siginfo_t info{};
	// WNOWAIT: the first event is looked at and left for wait_exit.
	while (info.si_pid != p.pid && now_usecs() < deadline) {
		ASSERT_EQ(waitid(P_PID, static_cast<id_t>(p.pid), &info,
				 WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT),
			  0);
		usleep(500);
	}
	EXPECT_EQ(info.si_code, CLD_EXITED) << "code " << info.si_code;
	EXPECT_EQ(info.si_status, 0);
	const outcome o = finish(p, 2000);
	EXPECT_TRUE(o.ended);
	EXPECT_EQ(o.out, "epoll EINTR " + std::to_string(number_after(o.out, "EINTR ")) + "\n");
}

// Every way a run can end leaves the command running to its own end, or
// ended, never stopped. brivet-run's SIGTERM goes to the command, stopped
// or not; killed, brivet-run leaves the command to the signalling child,
// which ends its cycle with a continue; a killed child leaves the command
// to brivet-run, which continues it. The vfork fixture holds each stop
// open for 50 ms, so a kill lands inside one.
TEST_F(stop_cycle, no_stop_outlives_the_run)
{
	{
		proc p = run({"100us", "STOP", fixture, "epoll-retry", "5000"});
		const pid_t command = find_below(p.pid, "stop_command", 3000);
		ASSERT_GT(command, 0);
		usleep(100000);
		kill(p.pid, SIGTERM);
		const outcome o = finish(p, 3000);
		ASSERT_TRUE(o.ended) << "SIGTERM: the command was left stopped";
		EXPECT_EQ(describe_status(o.status), "signal TERM");
	}
	{
		proc p = run({"1ms", "STOP", fixture, "vfork", "400"});
		const pid_t command = find_below(p.pid, "stop_command", 3000);
		ASSERT_GT(command, 0);
		usleep(100000);
		kill(p.pid, SIGKILL);
		ASSERT_TRUE(wait_exit(p, 2000));
		// Now this subreaper's child: it must end on its own.
		int status = 0;
		ASSERT_TRUE(reaped_within(command, 5000, &status))
		    << "after SIGKILL to brivet-run: the command is " << state_of(command);
		EXPECT_EQ(describe_status(status), "exit 0");
	}
	{
		proc p = run({"1ms", "STOP", fixture, "vfork", "2000"});
		const pid_t command = find_below(p.pid, "stop_command", 3000);
		ASSERT_GT(command, 0);
		const pid_t child = find_below(p.pid, "brivet-run", 3000);
		ASSERT_GT(child, 0);
		ASSERT_TRUE(all_in_state({command}, 'D', 1500)) << "not held in vfork";
		kill(child, SIGKILL);
		const outcome o = finish(p, 8000);
		ASSERT_TRUE(o.ended)
		    << "after the child's SIGKILL: the command is " << state_of(command);
		EXPECT_EQ(o.out, "epoll EINTR 0\n");
		EXPECT_EQ(describe_status(o.status), "exit 125");
		EXPECT_NE(o.err.find("the signalling child gave no account of the run"),
			  std::string::npos)
		    << o.err;
	}
}

// -a: every process of the tree is stopped and continued, the shell and
// the fixture it runs, so the fixture's fault shows through the shell;
// without -a the shell alone is, and the fixture passes. -v counts the
// processes and the SIGCHLD each stop and continue of the fixture sent the
// shell, each process's line its cycles, and --json the same count of
// SIGCHLD, which without -a it has none of.
TEST_F(stop_cycle, tree_stops_every_process)
{
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir.path + "/verdict.json";
	const auto json_of = [&path]() {
		std::ifstream in(path);
		return nlohmann::json::parse(in, nullptr, false);
	};
	const std::string script = fixture + " epoll 300; echo rc=$?";
	const outcome tree =
	    run_to_end({"-v", "-a", "--json", path, "1ms", "STOP", "sh", "-c", script});
	ASSERT_TRUE(tree.ended);
	EXPECT_EQ(describe_status(tree.status), "exit 0") << tree.err;
	EXPECT_NE(tree.out.find("rc=1\n"), std::string::npos) << tree.out << tree.err;
	EXPECT_NE(tree.err.find("epoll_wait: Interrupted system call"), std::string::npos)
	    << tree.err;
	// -v's line for each process counts cycles, not sends.
	EXPECT_NE(tree.err.find("' (the command): stopped and continued "), std::string::npos)
	    << tree.err;
	EXPECT_EQ(tree.err.find(": sent "), std::string::npos) << tree.err;
	const nlohmann::json j = json_of();
	ASSERT_FALSE(j.is_discarded());
	EXPECT_EQ(j["processes_reached"], 2) << j.dump();
	// At least a stop and its continue of the fixture, and the line says
	// as many.
	const long long told = j["stop_parent_told"];
	EXPECT_GE(told, 2) << j.dump();
	EXPECT_NE(tree.err.find("; " + std::to_string(told) + " stops and continues sent SIGCHLD"),
		  std::string::npos)
	    << tree.err;
	ASSERT_TRUE(j["processes"].is_array()) << j.dump();
	ASSERT_EQ(j["processes"].size(), 2U) << j.dump();
	EXPECT_GE(j["processes"][1]["sent"].get<long long>(), 1) << j.dump();

	const outcome alone = run_to_end({"--json", path, "1ms", "STOP", "sh", "-c", script});
	ASSERT_TRUE(alone.ended);
	EXPECT_EQ(alone.out, "epoll EINTR 0\nrc=0\n") << alone.err;
	EXPECT_TRUE(json_of()["stop_parent_told"].is_null());
}

// -a: a process below the command that the signalling child had stopped
// when it died is continued by brivet-run, once it is sure of it. The
// vfork holds each stop of the fixture open for 50 ms, so the kill lands
// inside one.
TEST_F(stop_cycle, no_stop_outlives_a_dead_child_in_the_tree)
{
	proc p = run({"-a", "1ms", "STOP", "sh", "-c", fixture + " vfork 2000; echo rc=$?"});
	pid_t held = -1;
	const int64_t deadline = now_usecs() + 3000000;
	while (held < 0 && now_usecs() < deadline) {
		for (const pid_t pid : descendants(p.pid))
			if (comm_of(pid) == "stop_command" && state_of(pid) == 'D')
				held = pid;
		usleep(2000);
	}
	ASSERT_GT(held, 0) << "not held in vfork";
	// Only now: until its exec the command too is named brivet-run.
	const pid_t child = find_below(p.pid, "brivet-run", 3000);
	ASSERT_GT(child, 0);
	kill(child, SIGKILL);
	const outcome o = finish(p, 8000);
	ASSERT_TRUE(o.ended) << "after the child's SIGKILL: the fixture is " << state_of(held);
	EXPECT_EQ(o.out, "epoll EINTR 0\nrc=0\n");
	EXPECT_EQ(describe_status(o.status), "exit 125");
}

// -a: brivet-run and the signalling child killed together, as a CI job
// cancelled by a SIGKILL to its process group, at random moments. The
// tree is in a session of its own (setsid), so the kill reaches those two
// alone, as it would a tree that left the job's group; whatever process
// was inside a stop then must not stay stopped. At 100 us a kill lands
// inside one most of the time. The first trial that leaves one stopped
// ends the test.
TEST_F(stop_cycle, no_stop_outlives_brivet_run_and_child_killed_together)
{
	const std::string loop = fixture + " epoll-retry 3000";
	for (int trial = 0; trial < 20; trial++) {
		SCOPED_TRACE("trial " + std::to_string(trial));
		std::string line = loop;
		line.append(" & ").append(loop).append("; wait");
		proc p = run_in_group({"-a", "100us", "STOP", "setsid", "sh", "-c", line});
		std::vector<pid_t> tree;
		const int64_t deadline = now_usecs() + 3000000;
		while (tree.size() < 3 && now_usecs() < deadline) {
			tree.clear();
			for (const pid_t pid : descendants(p.pid))
				if (comm_of(pid) == "stop_command" || comm_of(pid) == "sh")
					tree.push_back(pid);
			usleep(1000);
		}
		ASSERT_EQ(tree.size(), 3U) << "the tree did not start";
		usleep(static_cast<useconds_t>(10000 + now_usecs() % 40000));
		ASSERT_EQ(kill(-p.pid, SIGKILL), 0);
		ASSERT_TRUE(wait_exit(p, 2000));
		// A stop sent just before the kill may take hold just after it.
		const auto running = [&tree] {
			return std::none_of(tree.begin(), tree.end(),
					    [](pid_t pid) { return state_of(pid) == 'T'; });
		};
		const int64_t bound = now_usecs() + 2000000;
		while (!running() && now_usecs() < bound)
			usleep(2000);
		usleep(20000);
		std::string states;
		for (const pid_t pid : tree)
			states += state_of(pid);
		EXPECT_TRUE(running()) << "left stopped: " << states;
		end_children();
		if (HasFailure())
			break;
	}
}

// The guard process that does it holds none of the run's streams, whose
// reader would wait for it, and no terminal, in a session of its own; it
// ends with the run and brivet-run reaps it, so nothing is left.
TEST_F(stop_cycle, guard_process_holds_nothing_of_the_run)
{
	proc p = run({"-a", "1ms", "STOP", fixture, "epoll-retry", "500"});
	const pid_t guard = find_below(p.pid, "brivet-guard", 3000);
	ASSERT_GT(guard, 0);
	EXPECT_EQ(stat_field(guard, 3), std::to_string(guard)) << "not in a session of its own";
	EXPECT_EQ(stat_field(guard, 4), "0") << "has a terminal";
	std::vector<std::string> streams;
	for (const int fd : {p.out, p.err}) {
		struct stat s {};
		ASSERT_EQ(fstat(fd, &s), 0);
		streams.push_back("pipe:[" + std::to_string(s.st_ino) + "]");
	}
	const std::string fds = "/proc/" + std::to_string(guard) + "/fd";
	std::error_code error;
	for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
		const std::string target = std::filesystem::read_symlink(entry, error).string();
		EXPECT_EQ(std::count(streams.begin(), streams.end(), target), 0)
		    << entry.path() << " is " << target;
	}
	EXPECT_FALSE(error) << fds << ": " << error.message();
	const outcome o = finish(p, 5000);
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	EXPECT_EQ(children_of_self(), std::vector<pid_t>{}) << "left behind by the run";
}

// TSTP without -n: a command that drops its handler (here by executing
// sleep) is never left stopped by one sent after. With or without -a, a
// few runs side by side, so that a send just after the exec comes too.
TEST_F(stop_cycle, stop_signal_after_the_handler_is_dropped)
{
	const std::string script = "trap 'n=1' TSTP; sleep 0.2; exec sleep 0.3";
	std::vector<proc> runs;
	for (const bool all : {false, true, false, true})
		runs.push_back(all ? run_in_group({"-a", "1ms", "TSTP", "bash", "-c", script})
				   : run_in_group({"1ms", "TSTP", "bash", "-c", script}));
	for (proc &p : runs) {
		const outcome o = finish(p, 8000);
		ASSERT_TRUE(o.ended) << "left stopped";
		EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	}
}

// The same stop, sent while the handler was there and taken once it was
// gone, made to wait as long as the command likes: it blocks the signal,
// drops its handler and unblocks it only later, when it stops. It is
// brivet-run's own stop all the same, however late, and it is continued.
TEST_F(stop_cycle, stop_signal_taken_after_the_handler_is_dropped)
{
	const std::string tstp = std::to_string(SIGTSTP);
	const argv_list command{RUNNER_FIXTURE_PATH, "catch=" + tstp,   "block=" + tstp,
				"sleep=100",         "default=" + tstp, "sleep=50",
				"unblock=" + tstp,   "sleep=50",        "out=done"};
	for (const bool all : {false, true}) {
		SCOPED_TRACE(all ? "-a" : "without -a");
		argv_list args = all ? argv_list{"-a", "1ms", "TSTP"} : argv_list{"1ms", "TSTP"};
		args.insert(args.end(), command.begin(), command.end());
		proc p = run_in_group(args);
		const outcome o = finish(p, 8000);
		ASSERT_TRUE(o.ended) << "left stopped";
		EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
		EXPECT_EQ(o.out, "done\n");
		EXPECT_NE(o.err.find(" no longer caught SIGTSTP, which stopped it; continued"),
			  std::string::npos)
		    << o.err;
	}
}

// TSTP is checked before every send, not at the checks' own pace: at 100
// us a command that catches it for 50 ms, then puts back its default for
// a second, is sent it for those 50 ms at most, not through the second.
TEST_F(stop_cycle, stop_signal_is_checked_before_every_send)
{
	const std::string tstp = std::to_string(SIGTSTP);
	temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	for (const bool all : {false, true}) {
		SCOPED_TRACE(all ? "-a" : "without -a");
		const std::string path = dir.path + (all ? "/a.json" : "/alone.json");
		argv_list args{"--json", path, "100us", "TSTP", RUNNER_FIXTURE_PATH};
		for (const std::string &step :
		     {"catch=" + tstp, std::string("sleep=50"), "default=" + tstp,
		      std::string("sleep=1000"), std::string("out=done")})
			args.push_back(step);
		if (all)
			args.insert(args.begin(), "-a");
		proc p = run_in_group(args);
		const outcome o = finish(p, 8000);
		ASSERT_TRUE(o.ended) << "left stopped";
		EXPECT_EQ(o.out, "done\n");
		std::ifstream in(path);
		const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
		ASSERT_TRUE(j.is_object()) << o.err;
		// 500 in the 50 ms, at most.
		EXPECT_LT(j["sent"].get<long long>(), 1500) << o.err;
	}
}

// A terminal and an interactive shell with job control.
struct terminal {
	int master = -1;
	pid_t shell = -1;
	std::string seen;
	// Where the last text expected ended in seen.
	size_t matched = 0;

	terminal(const terminal &) = delete;
	terminal &operator=(const terminal &) = delete;
	terminal() = default;
	~terminal()
	{
		if (shell > 0) {
			kill(shell, SIGKILL);
			waitpid(shell, nullptr, 0);
		}
		if (master >= 0)
			close(master);
	}

	bool start()
	{
		master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
			return false;
		const char *slave = ptsname(master);
		if (slave == nullptr)
			return false;
		const std::string path = slave;
		shell = fork();
		if (shell == 0) {
			setsid();
			const int fd = open(path.c_str(), O_RDWR);
			if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0)
				_exit(126);
			for (int i = 0; i < 3; i++)
				dup2(fd, i);
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			setenv("PS1", "ready> ", 1);
			setenv("TERM", "dumb", 1);
			execlp("bash", "bash", "--norc", "--noprofile", "-i", nullptr);
			_exit(127);
		}
		return shell > 0;
	}

	void type(const std::string &text) const
	{
		(void)!write(master, text.data(), text.size());
	}

	// Reads until text has come after the text expected before, or
	// timeout_ms. Searched from the end of that match, not from the end of
	// what was read: one read can bring both, as a command's last line and
	// the prompt after it.
	bool expect(const std::string &text, int timeout_ms)
	{
		const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
		for (;;) {
			const size_t found = seen.find(text, matched);
			if (found != std::string::npos) {
				matched = found + text.size();
				return true;
			}
			const int64_t left = (deadline - now_usecs()) / 1000;
			struct pollfd p = {master, POLLIN, 0};
			if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
				return false;
			char buf[4096];
			const ssize_t n = read(master, buf, sizeof buf);
			if (n <= 0)
				return false;
			seen.append(buf, static_cast<size_t>(n));
		}
	}
};

// bash -i on a terminal: a run under STOP ends as a plain job, never
// reported stopped; ^Z stops brivet-run, the command and the signalling
// child together, nothing continues the command while the job is
// stopped, and fg continues them all to the command's end.
TEST_F(stop_cycle, interactive_shell_and_ctrl_z)
{
	terminal t;
	ASSERT_TRUE(t.start());
	ASSERT_TRUE(t.expect("ready> ", 5000)) << t.seen;
	const std::string line = runner_path + " 1ms STOP " + fixture;
	t.type(line + " epoll-retry 300; echo \"rc=$?\"\n");
	ASSERT_TRUE(t.expect("rc=0", 5000)) << t.seen;
	EXPECT_EQ(t.seen.find("Stopped"), std::string::npos) << t.seen;

	// Alone on its line: bash goes on with a list whose job has stopped.
	t.type(line + " epoll-retry 1500\n");
	const pid_t runner = find_below(t.shell, "brivet-run", 3000);
	ASSERT_GT(runner, 0);
	const pid_t command = find_below(runner, "stop_command", 3000);
	ASSERT_GT(command, 0);
	const pid_t child = find_below(t.shell, "brivet-run", 3000, runner);
	ASSERT_GT(child, 0);
	t.type("\x1a");
	ASSERT_TRUE(t.expect("Stopped", 5000)) << t.seen;
	EXPECT_TRUE(all_in_state({runner, command, child}, 'T', 3000))
	    << state_of(runner) << state_of(command) << state_of(child);
	for (int i = 0; i < 50; i++) {
		ASSERT_EQ(state_of(command), 'T') << "continued while its job was stopped";
		usleep(2000);
	}
	t.type("fg\n");
	ASSERT_TRUE(t.expect("epoll EINTR ", 8000)) << t.seen;
	ASSERT_TRUE(t.expect("ready> ", 5000)) << t.seen;
	t.type("echo \"rc=$?\"\n");
	ASSERT_TRUE(t.expect("rc=0", 5000)) << t.seen;
	EXPECT_EQ(t.seen.find("Stopped", t.seen.find("fg")), std::string::npos) << t.seen;
	t.type("exit\n");
	int status = 0;
	EXPECT_TRUE(reaped_within(t.shell, 5000, &status));
	// Reaped: the guard must not kill or wait for it again.
	// cppcheck-suppress unreadVariable ; read by the destructor
	t.shell = -1;
}

} // namespace

namespace {

// brivet-hunt with STOP: the stop-unsafe loop fails at every interval,
// each fault with the brivet-run line that reproduces it; its sound form
// passes; -c with STOP is refused.
class stop_cycle_hunt : public stop_cycle {};

TEST_F(stop_cycle_hunt, finds_the_fault_and_passes_the_sound_form)
{
	const auto hunt = [](const argv_list &args) {
		argv_list argv{"brivet-hunt"};
		argv.insert(argv.end(), args.begin(), args.end());
		proc p = start_program(HUNT_PATH, argv);
		return finish(p, 30000);
	};
	temp_dir dir;
	const std::string path = dir.path + "/h.json";
	const outcome fault =
	    hunt({"-r", "2", "-i", "1000,10ms", "--json", path, "STOP", fixture, "epoll", "300"});
	ASSERT_TRUE(fault.ended);
	EXPECT_EQ(describe_status(fault.status), "exit 1") << fault.out << fault.err;
	const nlohmann::json found = json_file(path);
	ASSERT_TRUE(found.is_object()) << fault.out;
	EXPECT_EQ(found["faults"], nlohmann::json::parse(R"({"from": 1000, "to": 10000})"));
	EXPECT_NE(fault.out.find("brivet-run -s 1000 SIGSTOP " + fixture + " epoll 300"),
		  std::string::npos)
	    << fault.out;
	EXPECT_NE(fault.out.find("epoll_wait: Interrupted system call"), std::string::npos)
	    << fault.out;

	// The sound loop prints how many calls it retried, which the signals
	// make other than the baseline's: its output is not compared.
	const outcome sound = hunt(
	    {"--no-compare", "-r", "2", "-i", "1000,10ms", "STOP", fixture, "epoll-retry", "300"});
	ASSERT_TRUE(sound.ended);
	EXPECT_EQ(describe_status(sound.status), "exit 0") << sound.out << sound.err;

	// A run whose signalling child dies inside a stop is not left
	// stopped until its bound: the keeper continues it. The signalled
	// run's fixture is the one with a sibling, its signalling child.
	proc p = start_program(HUNT_PATH, {"brivet-hunt", "-r", "1", "-i", "1ms", "-t", "60",
					   "--json", path, "STOP", fixture, "vfork", "1500"});
	pid_t child = -1;
	const int64_t deadline = now_usecs() + 10000000;
	while (child < 0 && now_usecs() < deadline) {
		for (const pid_t pid : descendants(p.pid)) {
			if (comm_of(pid) != "stop_command" || state_of(pid) != 'D')
				continue;
			const pid_t keeper = static_cast<pid_t>(std::stol(stat_field(pid, 1)));
			for (const pid_t sibling : descendants(keeper))
				if (comm_of(sibling) == "brivet-hunt")
					child = sibling;
		}
		usleep(2000);
	}
	ASSERT_GT(child, 0) << "no signalled run held in vfork";
	kill(child, SIGKILL);
	const outcome undone = finish(p, 20000);
	ASSERT_TRUE(undone.ended) << "the run was left stopped";
	// Within 20 s of a 60 s bound: continued, not held to it as a hang.
	const nlohmann::json continued = json_file(path);
	ASSERT_TRUE(continued.is_object()) << undone.out;
	ASSERT_EQ(continued["runs"].size(), 1U) << undone.out;
	EXPECT_EQ(continued["runs"][0]["outcome"], "untested") << continued["runs"][0].dump();
	EXPECT_EQ(continued["runs"][0]["verdict"]["untested_reason"], "no_account")
	    << continued["runs"][0].dump();

	const outcome refused = hunt({"-c", "STOP", fixture, "epoll", "10"});
	EXPECT_EQ(describe_status(refused.status), "exit 2");
	EXPECT_EQ(refused.err.rfind("brivet-hunt: 'STOP': no handler changes a stop; drop -c\n", 0),
		  0)
	    << refused.err;
}

} // namespace
