// SPDX-License-Identifier: ISC
// brivet-run -a: every process of the command's tree, and every thread,
// against the fixture command (fixtures/command.cpp), which forks, spawns,
// reads in a worker thread and copies through pipes.
#include "harness.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sched.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using argv_list = std::vector<std::string>;

const std::string fixture = FIXTURE_PATH;

argv_list operator+(argv_list a, const argv_list &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

struct outcome {
	int status = 0;
	std::string out;
	std::string err;
};

// Streams to their end, then the exit, all by one deadline shared by the
// runs of a table, so that a fault fails the table in one bound.
outcome finish_by(proc &p, int64_t deadline)
{
	const auto left = [deadline] {
		return static_cast<int>(std::max<int64_t>(deadline - now_usecs(), 0) / 1000);
	};
	outcome o;
	o.out = read_fd(p.out, left());
	o.err = read_fd(p.err, left());
	wait_exit(p, left());
	o.status = p.status;
	return o;
}

std::vector<outcome> run_all(const std::vector<argv_list> &runs, int timeout_ms = 8000)
{
	std::vector<proc> started;
	started.reserve(runs.size());
	for (const argv_list &args : runs)
		started.push_back(start_program(RUNNER_PATH, argv_list{"brivet-run"} + args));
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	std::vector<outcome> outcomes;
	outcomes.reserve(started.size());
	for (proc &p : started)
		outcomes.push_back(finish_by(p, deadline));
	return outcomes;
}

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
	std::vector<argv_list> runs;
	for (const auto &c : table)
		runs.push_back(argv_list{c.option, "1000", "USR1", fixture, "catch=10", c.child,
					 "await=3", "wait"});
	const std::vector<outcome> outcomes = run_all(runs);
	for (size_t i = 0; i < outcomes.size(); i++) {
		const outcome &o = outcomes[i];
		const auto &c = table[i];
		EXPECT_EQ(describe_status(o.status), "exit 0") << c.what << ": " << o.err;
		const long caught = number_after(o.out, "caught ");
		EXPECT_NE(o.out.find("child exit 0\n"), std::string::npos)
		    << c.what << ": " << o.out;
		if (c.reached) {
			EXPECT_GT(caught, 0) << c.what << ": " << o.out;
			EXPECT_NE(o.err.find("; 2 of 2 processes signalled"), std::string::npos)
			    << c.what << ": " << o.err;
			// One line for each, the command first.
			EXPECT_NE(o.err.find("(the command): sent "), std::string::npos)
			    << c.what << ": " << o.err;
			EXPECT_NE(o.err.find("'runner_fixture': sent "), std::string::npos)
			    << c.what << ": " << o.err;
		} else {
			EXPECT_EQ(caught, 0) << c.what << ": " << o.out;
			EXPECT_NE(o.err.find("; it started 1 other process, not signalled (-a "
					     "reaches them)"),
				  std::string::npos)
			    << c.what << ": " << o.err;
		}
	}
}

// When no process of the tree catches the signal within a second, the
// command's warning says so, once, as without -a.
TEST_F(tree, warns_once_when_nothing_catches_the_signal)
{
	const std::vector<outcome> outcomes =
	    run_all({{"-a", "1000", "USR1", fixture, "fork=sleep=1200", "sleep=1200", "wait"}});
	const outcome &o = outcomes[0];
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	const std::string warning = "brivet-run: '" + fixture +
				    "' does not catch SIGUSR1 (it catches none); still waiting\n";
	EXPECT_EQ(o.err.substr(0, warning.size()), warning) << o.err;
	const std::string rest = o.err.substr(std::min(warning.size(), o.err.size()));
	EXPECT_EQ(rest.rfind("brivet-run: sent no signal: ", 0), 0U) << o.err;
	EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << o.err;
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
	const std::vector<outcome> outcomes =
	    run_all({{"-c", "-a", "-v", "500", "URG", "sh", "-c", line}});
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
	EXPECT_NE(o.err.find("; 4 of 4 processes signalled"), std::string::npos) << o.err;
}

// -c -a: a child forked without an exec keeps the library's handler, as
// it would keep one of its own, and is signalled with its parent.
TEST_F(tree, dash_c_forked_child_keeps_the_handler)
{
	const std::vector<outcome> outcomes =
	    run_all({{"-c", "-a", "-v", "1000", "URG", fixture, "fork=sleep=300", "wait"}});
	const outcome &o = outcomes[0];
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	EXPECT_NE(o.err.find("; 2 of 2 processes signalled"), std::string::npos) << o.err;
}
#endif

// A child that a fork has just made, with the handler it inherited, is
// signalled only once it has slept in a call or run on a CPU for a while
// since it was seen: it may be about to execute a program. One that runs
// about a millisecond and then stops (as a stop signal, a debugger or a
// busy machine would keep it from running) has done neither, however long
// it stays stopped. Five of them, 3 ms apart, so that walks see some while
// they run; none sleeps, which on a busy machine could outlast the wait
// and count. Each is left to the subreaper, its streams closed so that
// they end with the command.
TEST_F(tree, new_child_that_stops_before_it_ran_its_share_is_not_signalled)
{
	argv_list args{"-av", "1000", "USR1", fixture, "catch=10"};
	for (int i = 0; i < 5; i++)
		args.insert(args.end(), {"fork=close=1,close=2,spin=1,raise=19", "sleep=3"});
	args.emplace_back("sleep=200");
	const std::vector<outcome> outcomes = run_all({args});
	const outcome &o = outcomes[0];
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	EXPECT_NE(o.err.find("; 1 of 6 processes signalled"), std::string::npos) << o.err;
	const std::string none = "'runner_fixture': not signalled: it never caught the signal\n";
	size_t lines = 0;
	for (size_t at = o.err.find(none); at != std::string::npos; at = o.err.find(none, at + 1))
		lines++;
	EXPECT_EQ(lines, 5U) << o.err;
}

// More processes than the table holds, in three waves: those that ended
// and left their slots to the third wave are one merged record, whose
// sends are among the run's and whose processes were reached.
TEST_F(tree, processes_beyond_the_table_are_merged_and_counted)
{
	const temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir.path + "/verdict.json";
	argv_list args{"-a", "--json", path, "1000", "USR1", fixture, "catch=10"};
	for (int wave = 0; wave < 3; wave++) {
		for (int i = 0; i < 400; i++)
			args.emplace_back("fork=catch=10,sleep=300");
		args.emplace_back("reap");
	}
	const std::vector<outcome> outcomes = run_all({args}, 20000);
	const outcome &o = outcomes[0];
	ASSERT_EQ(describe_status(o.status), "exit 0") << o.err;
	std::ifstream in(path);
	const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
	ASSERT_TRUE(j.is_object()) << "no JSON verdict";
	uint64_t sent = 0;
	uint64_t processes = 0;
	uint64_t reached = 0;
	int merged = 0;
	for (const auto &p : j["processes"]) {
		sent += p["sent"].get<uint64_t>();
		processes += p["count"].get<uint64_t>();
		reached += p["reached"].get<bool>() ? 1U : 0U;
		if (p["reason"] == "merged") {
			merged++;
			EXPECT_GT(p["sent"].get<uint64_t>(), 0U) << p.dump();
		}
	}
	EXPECT_EQ(merged, 1) << j["processes"].size() << " records";
	EXPECT_GT(processes, 1024U);
	EXPECT_EQ(sent, j["sent"].get<uint64_t>());
	EXPECT_GT(j["processes_reached"].get<uint64_t>(), reached)
	    << "the merged processes were not counted as reached";
}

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

// The race the parent check closes, made certain: the signalling child
// reads the command's child C in its children file and is held at its
// pidfd_open of C. Meanwhile C is killed and reaped, and a bystander of
// this process takes its id. Let go, the pidfd pins the bystander, whose
// parent is not the command: it is never taken in, and never signalled,
// though it catches SIGUSR1 (exit 1 if it caught one).
std::string bystander_with_a_held_id_gets_nothing()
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
		const int listener = hold(SYS_pidfd_open);
		if (listener < 0)
			return std::string("SKIP: no seccomp listener: ") + strerror(errno);
		proc p = start_program(RUNNER_PATH,
				       {"brivet-run", "-a", "1000", "USR1", fixture, "catch=10",
					"fork=catch=10,sleep=2500", "wait", "sleep=400"});
		// Every other pidfd_open goes on; the first of the command's child
		// is held.
		struct seccomp_notif call {};
		pid_t child = 0;
		const int64_t deadline = now_usecs() + 5000000;
		while (child == 0 && now_usecs() < deadline && wait_held(listener, 100, &call)) {
			const auto pid = static_cast<pid_t>(call.data.args[0]);
			if (pid != p.pid && first_child(p.pid) == pid)
				child = pid;
			else
				release(listener, call.id);
		}
		if (child == 0)
			return "the signalling child never opened a pidfd on the command's child";
		kill(child, SIGKILL);
		// The command's wait reaps it.
		const int64_t reaped_by = now_usecs() + 2000000;
		while (kill(child, 0) == 0 && now_usecs() < reaped_by)
			usleep(1000);
		std::ofstream("/proc/sys/kernel/ns_last_pid") << child - 1;
		pid_t bystander = -1;
		char *const argv[] = {
		    const_cast<char *>(fixture.c_str()), const_cast<char *>("catch=10"),
		    const_cast<char *>("sleep=300"), const_cast<char *>("caught-status"), nullptr};
		const bool spawned =
		    posix_spawn(&bystander, fixture.c_str(), nullptr, nullptr, argv, environ) == 0;
		release(listener, call.id);
		// The rest go on unheld, for the run's end.
		std::thread releaser([listener] {
			struct seccomp_notif more {};
			while (wait_held(listener, 1500, &more))
				release(listener, more.id);
		});
		int status = -1;
		if (spawned)
			waitpid(bystander, &status, 0);
		const outcome o = finish_by(p, now_usecs() + 5000000);
		releaser.join();
		end_children();
		if (!spawned || bystander != child)
			return "SKIP: the bystander did not take the id " + std::to_string(child);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			return "the bystander with the held id was signalled: " +
			       describe_status(status);
		if (describe_status(o.status) != "exit 0")
			return "brivet-run: " + describe_status(o.status) + " " + o.err;
		return "";
	});
}

TEST_F(tree, no_signal_reaches_a_bystander_that_took_a_held_id)
{
	EXPECT_CHILD_PASSES(in_child(bystander_with_a_held_id_gets_nothing, 30000));
}

// A pidfd opened on a child that has meanwhile ended (a zombie, its parent
// still the command's) names no process to follow: the signalling child
// is held at its pidfd_open of the command's child, which is killed then
// and left unreaped. Taken in, it would count as a process not signalled.
TEST_F(tree, child_that_ended_before_its_pidfd_is_not_taken_in)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		// The zombie comes here once the command ends.
		const subreaper_guard orphans;
		const int listener = hold(SYS_pidfd_open);
		if (listener < 0)
			return std::string("SKIP: no seccomp listener: ") + strerror(errno);
		proc p = start_program(RUNNER_PATH,
				       {"brivet-run", "-av", "1000", "USR1", fixture, "catch=10",
					"fork=catch=10,sleep=2500", "sleep=300"});
		struct seccomp_notif call {};
		pid_t child = 0;
		const int64_t deadline = now_usecs() + 5000000;
		while (child == 0 && now_usecs() < deadline && wait_held(listener, 100, &call)) {
			const auto pid = static_cast<pid_t>(call.data.args[0]);
			if (pid != p.pid && first_child(p.pid) == pid)
				child = pid;
			else
				release(listener, call.id);
		}
		if (child == 0)
			return "the signalling child never opened a pidfd on the command's child";
		kill(child, SIGKILL);
		const std::string stat = "/proc/" + std::to_string(child) + "/stat";
		const int64_t dead_by = now_usecs() + 2000000;
		std::string line;
		while (now_usecs() < dead_by) {
			std::ifstream in(stat);
			std::getline(in, line);
			if (line.find(") Z ") != std::string::npos)
				break;
			usleep(1000);
		}
		release(listener, call.id);
		std::thread releaser([listener] {
			struct seccomp_notif more {};
			while (wait_held(listener, 1500, &more))
				release(listener, more.id);
		});
		const outcome o = finish_by(p, now_usecs() + 5000000);
		releaser.join();
		if (line.find(") Z ") == std::string::npos)
			return "the command's child never became a zombie: " + line;
		if (describe_status(o.status) != "exit 0")
			return "brivet-run: " + describe_status(o.status) + " " + o.err;
		if (o.err.find("; 1 of 1 processes signalled") == std::string::npos)
			return "the ended child was taken in: " + o.err;
		return "";
	}));
}

} // namespace
