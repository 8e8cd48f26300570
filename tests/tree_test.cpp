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
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <regex>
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
// sends are among the run's and whose processes were reached. Each lives
// a second, so that a walk a busy machine holds up still sees it.
TEST_F(tree, processes_beyond_the_table_are_merged_and_counted)
{
	const temp_dir dir;
	ASSERT_FALSE(dir.path.empty());
	const std::string path = dir.path + "/verdict.json";
	argv_list args{"-a", "--json", path, "1000", "USR1", fixture, "catch=10"};
	for (int wave = 0; wave < 3; wave++) {
		for (int i = 0; i < 400; i++)
			args.emplace_back("fork=catch=10,sleep=1000");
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

// Lets every pidfd_open held by listener go on but the first on the
// command's first child, which stays held, in *call: that child's id, or
// 0 when none came within 5 s.
pid_t hold_open_of_first_child(int listener, pid_t command, struct seccomp_notif *call)
{
	const int64_t deadline = now_usecs() + 5000000;
	while (now_usecs() < deadline && wait_held(listener, 100, call)) {
		const auto pid = static_cast<pid_t>(call->data.args[0]);
		if (pid != command && first_child(command) == pid)
			return pid;
		release(listener, call->id);
	}
	return 0;
}

// A process outside the tree that catches SIGUSR1 and exits 1 if it caught
// one, started now, to take the id just freed; its id, or -1.
pid_t spawn_bystander()
{
	pid_t bystander = -1;
	char *const argv[] = {const_cast<char *>(fixture.c_str()), const_cast<char *>("catch=10"),
			      const_cast<char *>("sleep=300"), const_cast<char *>("caught-status"),
			      nullptr};
	return posix_spawn(&bystander, fixture.c_str(), nullptr, nullptr, argv, environ) == 0
		   ? bystander
		   : -1;
}

// Kills child, which the command's wait reaps, and puts a bystander at
// its id in this PID namespace: the bystander's id, or -1.
pid_t take_the_id_of(pid_t child)
{
	kill(child, SIGKILL);
	const int64_t reaped_by = now_usecs() + 2000000;
	while (kill(child, 0) == 0 && now_usecs() < reaped_by)
		usleep(1000);
	std::ofstream("/proc/sys/kernel/ns_last_pid") << child - 1;
	return spawn_bystander();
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
		const pid_t child = hold_open_of_first_child(listener, p.pid, &call);
		if (child == 0)
			return "the signalling child never opened a pidfd on the command's child";
		const pid_t bystander = take_the_id_of(child);
		const bool spawned = bystander > 0;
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
		const pid_t child = hold_open_of_first_child(listener, p.pid, &call);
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

namespace {

// A PID namespace and a mount namespace of its own, with its own /proc,
// for body: a child of this one, which it runs in a child of its own, the
// namespace's first process.
std::string in_pid_namespace(const std::function<std::string()> &body, int timeout_ms)
{
	return in_child(
	    [&body, timeout_ms]() -> std::string {
		    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
			    return std::string("SKIP: no new PID namespace: ") + strerror(errno);
		    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			    return std::string("SKIP: mounts not private: ") + strerror(errno);
		    return in_child(
			[&body]() -> std::string {
				if (mount("proc", "/proc", "proc", 0, nullptr) != 0)
					return std::string("SKIP: no /proc of its own: ") +
					       strerror(errno);
				return body();
			},
			timeout_ms);
	    },
	    timeout_ms + 2000);
}

// The thread a held send of signal is for: tgkill names it; a pidfd names
// it in the sender's fdinfo. 0 for another call or signal.
pid_t held_target(const struct seccomp_notif &call, int signal)
{
	const auto nr = static_cast<long>(call.data.nr);
	if (nr == SYS_tgkill && static_cast<int>(call.data.args[2]) == signal)
		return static_cast<pid_t>(call.data.args[1]);
	if (nr != SYS_pidfd_send_signal || static_cast<int>(call.data.args[1]) != signal)
		return 0;
	std::ifstream info("/proc/" + std::to_string(call.pid) + "/fdinfo/" +
			   std::to_string(call.data.args[0]));
	for (std::string line; std::getline(info, line);)
		if (line.rfind("Pid:", 0) == 0)
			return static_cast<pid_t>(std::stol(line.substr(4)));
	return 0;
}

// A process outside the tree at id, by ns_last_pid: it takes SIGUSR1 as
// its default, which ends it. -1 when the id would not come.
pid_t bystander_at(pid_t id)
{
	for (int tries = 0; tries < 20; tries++) {
		std::ofstream("/proc/sys/kernel/ns_last_pid") << id - 1;
		const pid_t b = fork();
		if (b == 0) {
			sigset_t none;
			sigemptyset(&none);
			sigprocmask(SIG_SETMASK, &none, nullptr);
			(void)signal(SIGUSR1, SIG_DFL);
			for (;;)
				pause();
		}
		if (b == id)
			return b;
		if (b > 0) {
			kill(b, SIGKILL);
			waitpid(b, nullptr, 0);
		}
	}
	return -1;
}

// The signalling child is held at its send to the command's main thread,
// as a preemption would hold it; meanwhile the command, of three threads,
// is killed and reaped, and a bystander outside the tree takes its id.
// Let go, the send must not reach the bystander, whatever call it is:
// with the kernel's thread pidfds, and as on a kernel without them.
std::string held_send_reaches_no_bystander(bool old_kernel)
{
	if (!std::ofstream("/proc/sys/kernel/ns_last_pid"))
		return "SKIP: ns_last_pid cannot be written";
	if (old_kernel) {
		refuse_flags(SYS_pidfd_open, 1, O_EXCL, EINVAL);
		refuse_flags(SYS_pidfd_send_signal, 3, ~0U, EINVAL);
	}
	const int listener = hold({SYS_tgkill, SYS_pidfd_send_signal});
	if (listener < 0)
		return std::string("SKIP: no seccomp listener: ") + strerror(errno);
	proc p = start_program(RUNNER_PATH, {"brivet-run", "-av", "1000", "USR1", fixture,
					     "catch=10", "thread", "thread", "sleep=3000"});
	struct seccomp_notif call {};
	const int64_t deadline = now_usecs() + 5000000;
	bool held = false;
	while (!held &&
	       wait_held(listener, static_cast<int>((deadline - now_usecs()) / 1000), &call)) {
		held = static_cast<pid_t>(call.pid) != p.pid && held_target(call, SIGUSR1) == p.pid;
		if (!held)
			release(listener, call.id);
	}
	if (!held)
		return "no send of SIGUSR1 to the command's main thread was held";
	const pid_t id = p.pid;
	kill(id, SIGKILL);
	if (!wait_exit(p, 2000))
		return "the command was not reaped";
	const pid_t bystander = bystander_at(id);
	std::string fault;
	if (bystander < 0)
		fault = "no bystander took the id " + std::to_string(id);
	release(listener, call.id);
	int status = 0;
	const int64_t until = now_usecs() + 300000;
	pid_t ended = 0;
	while (bystander > 0 && ended == 0 && now_usecs() < until) {
		ended = waitpid(bystander, &status, WNOHANG);
		usleep(1000);
	}
	if (ended == bystander)
		fault += "the bystander at the command's id ended: " + describe_status(status);
	// The child reports, and ends, once its send has failed.
	while (wait_held(listener, 200, &call))
		release(listener, call.id);
	const std::string err = read_fd(p.err, 2000);
	if (old_kernel && err.find("; threads not signalled in turn: this kernel has no thread "
				   "pidfds") == std::string::npos)
		fault += " -v did not say that threads were not taken in turn: " + err;
	if (bystander > 0 && ended == 0) {
		kill(bystander, SIGKILL);
		waitpid(bystander, nullptr, 0);
	}
	end_children();
	return fault;
}

TEST_F(tree, a_send_held_while_the_id_is_reused_reaches_no_bystander)
{
	for (const bool old_kernel : {false, true}) {
		SCOPED_TRACE(old_kernel ? "as on a kernel without thread pidfds" : "thread pidfds");
		EXPECT_CHILD_PASSES(in_pid_namespace(
		    [old_kernel] { return held_send_reaches_no_bystander(old_kernel); }, 15000));
	}
}

// The CPUs this process may run on.
std::vector<int> allowed_cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	std::vector<int> cpus;
	if (sched_getaffinity(0, sizeof set, &set) == 0)
		for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
			if (CPU_ISSET(static_cast<size_t>(cpu), &set))
				cpus.push_back(cpu);
	return cpus;
}

int runner_cpu = 0;

// brivet-run and its signalling child at the lowest priority, on one CPU.
void low_and_pinned()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(static_cast<size_t>(runner_cpu), &set);
	(void)sched_setaffinity(0, sizeof set, &set);
	(void)setpriority(PRIO_PROCESS, 0, 19);
}

// The same race as it comes unforced. In a PID namespace of 28 ids
// (pid_max 328, after the first 300), the command keeps 8 children of 3
// threads each, living 2 ms, and computes 300 us after each ends, on the
// signalling child's CPU: a child's end wakes it, and it takes the CPU
// from the signalling child, which runs at nice 19, wherever that is. A
// bystander elsewhere forks whenever an id is free, its children counting
// every SIGURG. None may get one.
std::string bystanders_count_no_signal()
{
	{
		std::ofstream pid_max("/proc/sys/kernel/pid_max");
		pid_max << 328 << std::flush;
		if (!pid_max)
			return "SKIP: pid_max cannot be set in a PID namespace";
	}
	const std::vector<int> cpus = allowed_cpus();
	if (cpus.size() < 2)
		return "SKIP: one CPU";
	runner_cpu = cpus[0];
	const std::string brood_cpu = std::to_string(cpus[1]);
	const std::string bystander_cpu =
	    std::to_string(cpus[std::min<size_t>(2, cpus.size() - 1)]);
	proc bystander =
	    start_program(fixture, {fixture, "cpu=" + bystander_cpu, "bystander=4200"});
	start_options options;
	options.prepare = low_and_pinned;
	proc p = start_program(RUNNER_PATH,
			       {"brivet-run", "-a", "10", "URG", fixture, "nice=0",
				"brood-cpu=" + brood_cpu, "catch=23", "brood=4000"},
			       options);
	const outcome o = finish_by(p, now_usecs() + 10000000);
	std::string seen = read_fd(bystander.out, 3000);
	wait_exit(bystander, 1000);
	end_children();
	if (describe_status(o.status) != "exit 0" || number_after(o.out, "brood ") < 100)
		return "the command: " + describe_status(o.status) + " " + o.out + o.err;
	if (number_after(seen, "bystander ") < 100)
		return "too few bystanders to test: " + seen;
	if (number_after(seen, " children, ") != 0)
		return seen;
	return "";
}

TEST_F(tree, bystanders_reusing_ids_under_load_get_no_signal)
{
	EXPECT_CHILD_PASSES(in_pid_namespace(bystanders_count_no_signal, 20000));
}

// With a low limit of open files, the processes the table has no pidfd
// for are counted, and -v says why: of a tree of 301 processes, all alive
// until the command's end, every one is either followed or counted.
TEST_F(tree, processes_without_a_descriptor_are_counted)
{
	argv_list args = {"-av", "1000", "URG", fixture, "catch=23"};
	for (int i = 0; i < 300; i++)
		args.emplace_back("fork=sleep=1500");
	args.emplace_back("sleep=1000");
	start_options options;
	options.prepare = [] {
		const struct rlimit limit = {100, 100};
		if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
			_exit(126);
	};
	proc p = start_program(RUNNER_PATH, argv_list{"brivet-run"} + args, options);
	const outcome o = finish_by(p, now_usecs() + 10000000);
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	std::smatch m;
	ASSERT_TRUE(std::regex_search(
	    o.err, m, std::regex("; ([0-9]+) of ([0-9]+) processes signalled; ([0-9]+) more")))
	    << o.err;
	const long followed = std::stol(m[2]);
	EXPECT_GT(followed, 0) << o.err;
	EXPECT_EQ(std::stol(m[1]), followed) << o.err;
	EXPECT_EQ(followed + std::stol(m[3]), 301) << o.err;
	end_children();
	EXPECT_NE(o.err.find(" more not followed (no file descriptor left for their pidfds"),
		  std::string::npos)
	    << o.err;
}

// A process of more threads than are signalled in turn: those left out are
// counted, for it and in all.
TEST_F(tree, threads_beyond_the_turns_are_counted)
{
	argv_list args = {"-av", "200", "URG", fixture, "catch=23"};
	for (int i = 0; i < 99; i++)
		args.emplace_back("thread");
	args.emplace_back("sleep=400");
	const std::vector<outcome> outcomes = run_all({args});
	const outcome &o = outcomes[0];
	EXPECT_EQ(describe_status(o.status), "exit 0") << o.err;
	EXPECT_NE(
	    o.err.find("; 36 threads that took it left out of the turns (at most 64 a process"),
	    std::string::npos)
	    << o.err;
	EXPECT_NE(
	    o.err.find(" of 100 threads took them, 36 more that take it left out of the turns"),
	    std::string::npos)
	    << o.err;
	EXPECT_EQ(number_after(o.err, "/s), "), 64) << o.err;
}

} // namespace
