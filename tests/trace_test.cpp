// SPDX-License-Identifier: ISC
// brivet-run --trace: the calls its signals cut short, counted exactly
// against the command's own count, the sites named, the commands it must
// refuse, and a tracer killed mid-run.
#include "harness.h"
#include "json_file.h"
#include "trace_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string runner_path = RUNNER_PATH;
const std::string trace_fixture = TRACE_FIXTURE_PATH;
const std::string trace_static = TRACE_STATIC_FIXTURE_PATH;

outcome run(const argv_list &args, const start_options &options = {}, int timeout_ms = 15000)
{
	proc p = run_brivet_run(args, options);
	return finish(p, timeout_ms);
}

std::string usr1 = std::to_string(SIGUSR1);

class trace : public process {};

// With its own handler, without SA_RESTART, every call the trace saw cut
// short returned EINTR to the program, and the program counted each: the
// two counts agree exactly, for the sleeps and for the reads of a pipe,
// built dynamic and static.
TEST_F(trace, counts_exactly_what_the_program_saw)
{
	std::vector<std::string> fixtures{trace_fixture};
	if (!trace_static.empty())
		fixtures.push_back(trace_static);
	for (const std::string &fixture : fixtures) {
		SCOPED_TRACE(fixture);
		const temp_dir dir;
		const std::string path = dir.path + "/v.json";
		const outcome o = run({"--trace", "--json", path, "1ms", "USR1", fixture,
				       "catch=" + usr1, "sleep=300", "retry=300"});
		ASSERT_TRUE(o.ended);
		EXPECT_EQ(o.status, 0) << o.err;
		const long own = own_count(o.out);
		// A run that saw none would show nothing.
		ASSERT_GT(own, 20) << o.out << o.err;
		const json j = json_file(path);
		ASSERT_TRUE(j.is_object()) << o.err;
		uint64_t seen = 0;
		for (const auto &[name, c] : j["calls"].items()) {
			seen += c["eintr"].get<uint64_t>();
			EXPECT_EQ(c["unknown"], 0) << name;
		}
		EXPECT_EQ(seen, static_cast<uint64_t>(own)) << j["calls"].dump();
		EXPECT_GT(j["calls"]["read"]["eintr"].get<uint64_t>(), 0U) << j["calls"].dump();
		EXPECT_GT(j["calls"]["clock_nanosleep"]["eintr"].get<uint64_t>(), 0U)
		    << j["calls"].dump();
	}
}

// -a --trace: a worker thread in read and a forked child in read, each
// followed from its start: the reads the trace saw cut short in each
// process are those it counted, and the child that failed is named.
TEST_F(trace, follows_threads_and_processes_under_all)
{
	const temp_dir dir;
	const std::string path = dir.path + "/v.json";
	const outcome o = run({"-a", "-v", "--trace", "--json", path, "1ms", "USR1", trace_fixture,
			       "catch=" + usr1, "thread=200", "fork=200", "forkfail=5000"});
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(o.status, 0) << o.err;
	long own = 0;
	std::map<int, long> by_process;
	std::istringstream out(o.out);
	for (std::string line; std::getline(out, line);) {
		by_process[std::stoi(line.substr(line.find(' ') + 1))] = own_count(line);
		own += own_count(line);
	}
	// The children's lines and the parent's.
	ASSERT_EQ(by_process.size(), 3U) << o.out;
	const json j = json_file(path);
	ASSERT_TRUE(j.is_object()) << o.err;
	EXPECT_EQ(j["calls"]["read"]["eintr"], own) << j["calls"].dump() << o.out;
	EXPECT_GT(own, 20) << o.out;
	ASSERT_EQ(j["cut_by_process"].size(), 3U) << j["cut_by_process"].dump();
	for (const json &p : j["cut_by_process"])
		EXPECT_EQ(p["calls"]["read"]["eintr"], by_process[p["pid"].get<int>()])
		    << p.dump() << o.out;
	// The worker thread, not its process's main thread, made every read of
	// the parent: its own count is the parent's.
	int workers = 0;
	for (const json &thread : j["cut_by_thread"]) {
		if (thread["tid"] == thread["pid"])
			continue;
		workers++;
		EXPECT_EQ(thread["eintr"], by_process[thread["pid"].get<int>()]) << thread.dump();
	}
	EXPECT_EQ(workers, 1) << j["cut_by_thread"].dump();
	ASSERT_EQ(j["failed_processes"].size(), 1U) << j["failed_processes"].dump();
	const json &failed = j["failed_processes"][0];
	EXPECT_EQ(failed["exit"], 3);
	EXPECT_EQ(failed["name"], "trace_fixture");
	std::ostringstream named;
	named << "   " << failed["pid"].get<int>() << " 'trace_fixture' exited 3\n";
	EXPECT_NE(o.err.find(named.str()), std::string::npos) << o.err;
}

void ignore_usr1()
{
	(void)signal(SIGUSR1, SIG_IGN);
}

// The command's first stop, at its exec, can come as soon as the seize
// is done: the tracer must take SIGCHLD from before it, or the stop's
// SIGCHLD is discarded and the command waits at its exec for ever. The
// tracer is held at its sigaction of SIGCHLD for 300 ms, and the run
// must still end.
TEST_F(trace, a_tracer_slow_to_take_sigchld_still_sees_the_exec)
{
	EXPECT_CHILD_PASSES(in_child([]() -> std::string {
		// The tracer is an orphan, adopted here.
		prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
		const int listener = hold(SYS_rt_sigaction);
		if (listener < 0)
			return std::string("SKIP: no seccomp listener: ") + strerror(errno);
		proc p = start_program(runner_path, {"brivet-run", "--trace", "1ms", "USR1",
						     trace_fixture, "catch=" + usr1, "sleep=100"});
		bool delayed = false;
		const int64_t deadline = now_usecs() + 5000000;
		while (alive(p) && now_usecs() < deadline) {
			struct seccomp_notif call {};
			if (!wait_held(listener, 20, &call))
				continue;
			if (!delayed && call.data.args[0] == SIGCHLD && call.data.args[1] != 0) {
				delayed = true;
				usleep(300000);
			}
			release(listener, call.id);
		}
		const bool ended = !alive(p);
		const std::string out = read_fd(p.out, 100);
		std::string fault;
		if (!delayed)
			fault = "the tracer's sigaction of SIGCHLD was never held";
		else if (!ended)
			fault = "brivet-run --trace did not end within 5 s";
		else if (wait_exit(p, 1000) && p.status != 0)
			fault = "brivet-run --trace ended by " + describe_status(p.status);
		else if (own_count(out) < 0)
			fault = "the command gave no count: " + out;
		end_children();
		return fault;
	}));
}

// A signal the command ignores is discarded untraced, but traced it stops
// the thread and cuts its call short, and epoll_wait returns EINTR for it:
// under --trace none is sent that would be discarded.
TEST_F(trace, sends_no_signal_the_command_ignores)
{
	const temp_dir dir;
	const std::string path = dir.path + "/v.json";
	// Ignored from the start, through the exec: -n sends at once, before
	// any step of the command could ignore it.
	const outcome o = run({"-n", "--trace", "--json", path, "1ms", "USR1", trace_fixture,
			       "ignore=" + usr1, "epoll=300"},
			      {ignore_usr1});
	ASSERT_TRUE(o.ended);
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(own_count(o.out), 0) << o.out;
	const json j = json_file(path);
	ASSERT_TRUE(j.is_object()) << o.err;
	EXPECT_EQ(j["trace"]["stops"], 0) << j["trace"].dump();
	EXPECT_GT(j["discarded"].get<uint64_t>(), 10U) << o.err;
}

// A read that ends the program on EINTR in one function, after reads that
// retry in another: the line of the end names the failing function and
// its line, and both sites are in the JSON.
TEST_F(trace, names_the_site_that_failed)
{
	const int careless = source_line("site: careless");
	const int retry = source_line("site: retry");
	ASSERT_GT(careless, 0);
	ASSERT_GT(retry, 0);
	const temp_dir dir;
	const std::string path = dir.path + "/v.json";
	// At 5 ms the stacks' share of the run lets every stop be unwound; the
	// retrying reads last long enough for a signal to land in them however
	// late a busy machine lets the child start.
	const outcome o = run({"--trace", "--json", path, "5ms", "USR1", trace_fixture,
			       "catch=" + usr1, "retry=300", "fail=5000"});
	ASSERT_TRUE(o.ended);
	ASSERT_EQ(o.status, 3 << 8) << describe_status(o.status) << o.err;
	const std::string where = "careless_read(long)+";
	const std::string line = "trace_fixture.cpp:" + std::to_string(careless) + ")";
	const size_t last = o.err.find("the last call cut short before");
	ASSERT_NE(last, std::string::npos) << o.err;
	const std::string last_line = o.err.substr(last, o.err.find('\n', last) - last);
	EXPECT_NE(last_line.find("exited 3: read, EINTR seen"), std::string::npos) << last_line;
	EXPECT_NE(last_line.find(where), std::string::npos) << last_line;
	EXPECT_NE(last_line.find(line), std::string::npos) << last_line;
	const json j = json_file(path);
	ASSERT_TRUE(j.is_object()) << o.err;
	bool found_careless = false;
	bool found_retry = false;
	for (const json &site : j["sites"]) {
		if (site["call"] != "read")
			continue;
		const std::string function = site["function"];
		if (function.find("careless_read") != std::string::npos && site["line"] == careless)
			found_careless = true;
		if (function.find("retry_read") != std::string::npos && site["line"] == retry)
			found_retry = true;
	}
	EXPECT_TRUE(found_careless) << j["sites"].dump();
	EXPECT_TRUE(found_retry) << j["sites"].dump();
	ASSERT_FALSE(j["last_cut"].empty());
	EXPECT_EQ(j["last_cut"].back()["eintr"], "yes");
}

// A command that cannot be traced: one line and 125, and the command never
// runs (its output would say so). ptrace's seize refused as a sandbox
// would; its other requests are left, which LeakSanitizer needs at exit in
// the sanitizer build.
void forbid_seize()
{
	const struct sock_filter code[] = {
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 0, 3),
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PTRACE_SEIZE, 0, 1),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {std::size(code), const_cast<struct sock_filter *>(code)};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
		_exit(126);
}

TEST_F(trace, refuses_what_it_cannot_trace)
{
	const temp_dir dir;
	const std::string setuid = dir.path + "/setuid";
	{
		std::ifstream from(trace_fixture, std::ios::binary);
		std::ofstream to(setuid, std::ios::binary);
		to << from.rdbuf();
	}
	ASSERT_EQ(chmod(setuid.c_str(), 04755), 0);
	const argv_list steps{"catch=" + usr1, "sleep=50"};
	const struct {
		argv_list args;
		start_options options;
		std::string line;
	} cases[] = {
	    {{"--trace", "1ms", "USR1", setuid}, {}, "is set-user-ID"},
	    {{"--trace", "1ms", "USR1", trace_fixture},
	     {forbid_seize},
	     "does not let brivet trace"},
	    {{"-s", "--trace", "1ms", "USR1", trace_fixture},
	     {forbid_seize},
	     "does not let brivet trace"},
	    {{"--trace", "1ms", "STOP", trace_fixture}, {}, "cannot be traced"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0] + " " + c.line);
		argv_list args = c.args;
		args.insert(args.end(), steps.begin(), steps.end());
		const outcome o = run(args, c.options);
		ASSERT_TRUE(o.ended);
		EXPECT_EQ(o.status, 125 << 8) << describe_status(o.status) << o.err;
		EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
		EXPECT_EQ(o.out, "");
	}
}

// Under another tracer already (strace -f follows brivet-run into the
// command), the command is refused.
TEST_F(trace, refuses_a_command_traced_already)
{
	if (access("/usr/bin/strace", X_OK) != 0)
		GTEST_SKIP() << "strace is not installed (Debian: apt-get install strace)";
	proc p = start_program("/usr/bin/strace",
			       {"strace", "-f", "-o", "/dev/null", runner_path, "--trace", "1ms",
				"USR1", trace_fixture, "catch=" + usr1, "sleep=50"});
	const std::string out = read_fd(p.out, 10000);
	const std::string err = read_fd(p.err, 10000);
	ASSERT_TRUE(wait_exit(p, 10000));
	EXPECT_EQ(p.status, 125 << 8) << describe_status(p.status) << err;
	EXPECT_NE(err.find("is traced already, by process"), std::string::npos) << err;
	EXPECT_EQ(out, "");
}

pid_t tracer_of(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(in, line))
		if (line.rfind("TracerPid:", 0) == 0)
			return std::stoi(line.substr(10));
	return -1;
}

char state_of(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	const size_t close = text.rfind(')');
	return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// The tracer killed while it traces: the kernel lets the command go (no
// PTRACE_O_EXITKILL), and it finishes as it would have, neither stopped
// nor traced.
TEST_F(trace, a_tracer_killed_leaves_the_command_running)
{
	// Without -s brivet-run becomes the command, so its status is the
	// command's own.
	proc p =
	    start_program(runner_path, {"brivet-run", "--trace", "500us", "USR1", trace_fixture,
					"catch=" + usr1, "sleep=400", "retry=400"});
	pid_t tracer = 0;
	const int64_t deadline = now_usecs() + 5000000;
	while ((tracer = tracer_of(p.pid)) <= 0 && now_usecs() < deadline)
		usleep(10000);
	ASSERT_GT(tracer, 0);
	// Well into the run, with signals flowing.
	usleep(200000);
	ASSERT_EQ(kill(tracer, SIGKILL), 0);
	int64_t until = now_usecs() + 2000000;
	while (tracer_of(p.pid) != 0 && now_usecs() < until)
		usleep(1000);
	EXPECT_EQ(tracer_of(p.pid), 0);
	// Still running, neither stopped nor held in a trace stop.
	const char state = state_of(p.pid);
	EXPECT_TRUE(state == 'R' || state == 'S') << state;
	const std::string out = read_fd(p.out, 10000);
	ASSERT_TRUE(wait_exit(p, 10000));
	EXPECT_EQ(p.status, 0) << describe_status(p.status);
	EXPECT_GE(own_count(out), 0) << out;
}

} // namespace
