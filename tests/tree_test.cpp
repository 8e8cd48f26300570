// SPDX-License-Identifier: ISC
// brivet-run -a: every process of the command's tree, and every thread,
// against the fixture command (fixtures/command.cpp), which forks, spawns,
// reads in a worker thread and copies through pipes.
#include "harness.h"
#include "json_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string fixture = FIXTURE_PATH;

// The number after prefix in text, or -1.
long number_after(const std::string &text, const std::string &prefix)
{
	const size_t at = text.find(prefix);
	return at == std::string::npos ? -1 : std::stol(text.substr(at + prefix.size()));
}

// Orphans, the signalling child among them, come back here.
class tree : public testing::Test {
      protected:
	subreaper_guard reaper;
};

// A child that catches the signal, forked or forked and executed anew, is
// signalled with -a, and without it gets nothing, and -v says that one
// other process was not signalled.
TEST_F(tree, children_are_signalled_only_with_dash_a)
{
	const struct {
		const char *what;
		const char *option;
		const char *child;
		bool reached;
	} table[] = {
	    {"fork, -a", "-av", "fork=catch=10,sleep=200,count", true},
	    {"fork + exec, -a", "-av", "spawn=catch=10,sleep=200,count", true},
	    {"fork", "-v", "fork=catch=10,sleep=200,count", false},
	    {"fork + exec", "-v", "spawn=catch=10,sleep=200,count", false},
	};
	temp_dir dir;
	std::vector<argv_list> runs;
	for (size_t i = 0; i < std::size(table); i++)
		runs.push_back(argv_list{table[i].option, "--json",
					 dir.path + "/" + std::to_string(i), "1000", "USR1",
					 fixture, "catch=10", table[i].child, "await=3", "wait"});
	const std::vector<outcome> outcomes = run_all(runs);
	for (size_t i = 0; i < outcomes.size(); i++) {
		const outcome &o = outcomes[i];
		const auto &c = table[i];
		SCOPED_TRACE(c.what);
		EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
		nlohmann::json j = json_file(dir.path + "/" + std::to_string(i));
		ASSERT_TRUE(j.is_object()) << o.err;
		const long caught = number_after(o.out, "caught ");
		EXPECT_NE(o.out.find("child exit 0\n"), std::string::npos) << o.out;
		if (c.reached) {
			EXPECT_GT(caught, 0) << o.out;
			EXPECT_EQ(j["processes_reached"], 2) << j;
			ASSERT_EQ(j["processes"].size(), 2U) << j;
			for (const auto &process : j["processes"])
				EXPECT_EQ(process["reached"], true) << process;
			// One line for each, the command first.
			const size_t command = o.err.find("(the command): sent ");
			EXPECT_NE(command, std::string::npos) << o.err;
			EXPECT_GT(o.err.find("'runner_fixture': sent "), command) << o.err;
		} else {
			EXPECT_EQ(caught, 0) << o.out;
			EXPECT_EQ(j["other_processes"], 1) << j;
			EXPECT_EQ(j["processes"], nullptr) << j;
			// And the line says how to reach them.
			EXPECT_NE(o.err.find("(-a reaches them)"), std::string::npos) << o.err;
		}
	}
}

// When no process of the tree catches the signal within a second, the
// command's warning says so, once, as without -a.
TEST_F(tree, warns_once_when_nothing_catches_the_signal)
{
	temp_dir dir;
	const std::string json = dir.path + "/v.json";
	const std::vector<outcome> outcomes =
	    run_all({{"-a", "--json", json, "1000", "USR1", fixture, "fork=sleep=1200",
		      "sleep=1200", "wait"}});
	const outcome &o = outcomes[0];
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	const std::string warning = "brivet-run: '" + fixture +
				    "' does not catch SIGUSR1 (it catches none); still waiting\n";
	EXPECT_EQ(o.err.substr(0, warning.size()), warning) << o.err;
	// Then the line at the end, and no other.
	const std::string rest = o.err.substr(std::min(warning.size(), o.err.size()));
	EXPECT_EQ(rest.rfind("brivet-run: ", 0), 0U) << o.err;
	EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << o.err;
	nlohmann::json j = json_file(json);
	EXPECT_EQ(j["sent"], 0) << j;
	EXPECT_EQ(j["processes_reached"], 0) << j;
	EXPECT_EQ(j["untested_reason"], "no_signal") << j;
}

// The kernel hands a process-directed signal to the main thread whenever
// it can take it: a worker blocked in read is reached, with -a, because
// the signals go to the threads in turn. Main sleeps, or computes. With -a
// the worker took half or more of them on two busy CPUs; without, none
// there, but on a busier machine a tenth (the kernel hands one to the
// worker while main waits for a CPU with the last still pending): a
// quarter parts the two. A second of it, so that a busy machine's
// signals are still enough to judge.
TEST_F(tree, worker_thread_blocked_in_read_is_reached)
{
	const struct {
		const char *what;
		argv_list options;
		const char *main;
		bool reached;
	} table[] = {
	    {"-a, main sleeps", {"-a"}, "sleep=1000", true},
	    {"-a, main computes", {"-a"}, "spin=1000", true},
	    {"main sleeps", {}, "sleep=1000", false},
	    {"main computes", {}, "spin=1000", false},
	};
	std::vector<argv_list> runs;
	for (const auto &c : table)
		runs.push_back(c.options + argv_list{"500", "USR1", fixture, "interrupt=10",
						     "reader", c.main, "readers"});
	const std::vector<outcome> outcomes = run_all(runs);
	for (size_t i = 0; i < outcomes.size(); i++) {
		const outcome &o = outcomes[i];
		const auto &c = table[i];
		EXPECT_EQ(describe_status(o.status), "exit 0") << c.what << ": " << o.err;
		const long eintr = number_after(o.out, "reader ");
		const long caught = number_after(o.out, " of ");
		ASSERT_GE(caught, 20) << c.what << ": too few signals to judge: " << o.out;
		if (c.reached)
			EXPECT_GE(eintr * 4, caught) << c.what << ": " << o.out;
		else
			EXPECT_LT(eintr * 4, caught) << c.what << ": " << o.out;
	}
}

#ifdef PRELOAD_STATIC_FIXTURE
// -c -a: every member of a pipeline under sh -c gets the counting handler,
// though none catches anything of its own; each reads a slow pipe, sees
// EINTR, and every byte arrives.
TEST_F(tree, pipeline_members_each_see_eintr)
{
	const std::string line =
	    fixture + " drip=40 | " + fixture + " copy | " + fixture + " copy > /dev/null";
	temp_dir dir;
	const std::string json = dir.path + "/v.json";
	const std::vector<outcome> outcomes =
	    run_all({{"-c", "-a", "--json", json, "500", "URG", "sh", "-c", line}});
	const outcome &o = outcomes[0];
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	std::istringstream lines(o.err);
	int copies = 0;
	for (std::string l; std::getline(lines, l);) {
		if (l.rfind("copy ", 0) != 0)
			continue;
		copies++;
		EXPECT_EQ(l.substr(0, 14), "copy 80 eintr ") << l;
		EXPECT_GT(number_after(l, " eintr "), 0) << l;
	}
	EXPECT_EQ(copies, 2) << o.err;
	nlohmann::json j = json_file(json);
	EXPECT_EQ(j["processes_reached"], 4) << j;
	EXPECT_EQ(j["processes"].size(), 4U) << j;
}
#endif

// A few hundred short-lived children: the signalling child's CPU stays a
// small share of the run, most children are really signalled, and nothing
// is left running once the command ends.
TEST_F(tree, short_lived_children_cost_bounded_cpu_and_leave_nothing)
{
	const int64_t started = now_usecs();
	const std::vector<outcome> outcomes =
	    run_all({{"-a", "1000", "USR1", fixture, "catch=10", "children=300"}}, 20000);
	const int64_t wall = now_usecs() - started;
	const outcome &o = outcomes[0];
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	EXPECT_GT(number_after(o.out, "signalled "), 30) << o.out;
	// The signalling child came to this subreaper; it ends just after the
	// command, and its rusage is its own.
	int64_t cpu = -1;
	const int64_t deadline = now_usecs() + 2000000;
	while (now_usecs() < deadline) {
		int status = 0;
		struct rusage used {};
		const pid_t pid = wait4(-1, &status, WNOHANG, &used);
		if (pid > 0) {
			cpu = (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000000LL +
			      used.ru_utime.tv_usec + used.ru_stime.tv_usec;
			continue;
		}
		if (pid < 0 && errno == ECHILD)
			break;
		usleep(1000);
	}
	EXPECT_TRUE(children_of_self().empty()) << "left running 2 s after the command";
	ASSERT_GE(cpu, 0) << "the signalling child was never reaped here";
	EXPECT_LT(cpu, wall / 2) << "CPU " << cpu << " us in a run of " << wall << " us";
}

// The first child that pid's main thread lists, or 0.
pid_t first_child(pid_t pid)
{
	std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
			       "/children");
	pid_t child = 0;
	children >> child;
	return child;
}

// Watches the command's children, and as each one is reaped, gives its id
// to a new bystander at once (ns_last_pid): the fixture, catching SIGUSR1
// for 20 ms, exiting 1 if it caught any; a signal before its handler ends
// it, which counts too. What it saw: "N bystanders, M reused, K
// signalled".
struct bystanders {
	std::atomic<pid_t> command{0};
	std::atomic<bool> stop{false};
	int made = 0;
	int reused = 0;
	int signalled = 0;

	void watch()
	{
		std::vector<pid_t> running;
		pid_t current = 0;
		while (!stop) {
			const pid_t command_now = command;
			const pid_t child = command_now > 0 ? first_child(command_now) : 0;
			if (current > 0 && child != current) {
				std::ofstream("/proc/sys/kernel/ns_last_pid") << current - 1;
				// posix_spawn's vfork is quick even from a large test
				// process, before the command forks again.
				pid_t b = -1;
				char *const argv[] = {const_cast<char *>(fixture.c_str()),
						      const_cast<char *>("catch=10"),
						      const_cast<char *>("sleep=20"),
						      const_cast<char *>("caught-status"), nullptr};
				if (posix_spawn(&b, fixture.c_str(), nullptr, nullptr, argv,
						environ) != 0)
					b = -1;
				if (b > 0) {
					made++;
					reused += b == current ? 1 : 0;
					running.push_back(b);
				}
			}
			current = child;
			reap(&running, WNOHANG);
			usleep(50);
		}
		reap(&running, 0);
	}

	void reap(std::vector<pid_t> *running, int flags)
	{
		for (size_t i = running->size(); i-- > 0;) {
			int status = 0;
			if (waitpid((*running)[i], &status, flags) != (*running)[i])
				continue;
			signalled += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
			running->erase(running->begin() + static_cast<std::ptrdiff_t>(i));
		}
	}
};

// Short-lived children of the command, in a PID namespace of its own, have
// their ids taken by bystanders as soon as they are reaped: none of the
// bystanders may get a signal, run after run.
std::string bystanders_get_nothing()
{
	if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
		return std::string("SKIP: no new PID namespace: ") + strerror(errno);
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return std::string("SKIP: mounts not private: ") + strerror(errno);
	return in_child([]() -> std::string {
		if (mount("proc", "/proc", "proc", 0, nullptr) != 0)
			return std::string("SKIP: no /proc of its own: ") + strerror(errno);
		if (!std::ofstream("/proc/sys/kernel/ns_last_pid"))
			return "SKIP: ns_last_pid cannot be written";
		struct bystanders b;
		std::thread watcher([&b] { b.watch(); });
		std::string fault;
		for (int run = 0; run < 3 && fault.empty(); run++) {
			proc p = start_program(RUNNER_PATH, {"brivet-run", "-a", "200", "USR1",
							     fixture, "catch=10", "children=100"});
			b.command = p.pid;
			const outcome o = finish_by(p, now_usecs() + 15000000);
			b.command = 0;
			if (describe_status(o.status) != "exit 0" ||
			    number_after(o.out, "signalled ") <= 0)
				fault = "run " + std::to_string(run) + ": " +
					describe_status(o.status) + " " + o.out + o.err;
		}
		b.stop = true;
		watcher.join();
		end_children();
		if (!fault.empty())
			return fault;
		if (b.signalled > 0)
			return std::to_string(b.signalled) + " of " + std::to_string(b.made) +
			       " bystanders were signalled";
		if (b.reused < 10)
			return "only " + std::to_string(b.reused) +
			       " bystanders took a child's id: too few to test";
		return "";
	});
}

TEST_F(tree, no_signal_reaches_a_bystander_that_reuses_an_id)
{
	EXPECT_CHILD_PASSES(in_child(bystanders_get_nothing, 60000));
}

} // namespace
