// SPDX-License-Identifier: ISC
// Shared by the process tests: starting a program from this process as a
// real parent, reading what it writes and the signals it sends, all with
// bounds, and guards that end and reap whatever a test started on every
// way out of it, a failed assertion included.
#ifndef BRIVET_TESTS_HARNESS_H
#define BRIVET_TESTS_HARNESS_H

#include <csignal>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <linux/seccomp.h>
#include <string>
#include <sys/types.h>
#include <vector>

int64_t now_usecs();

// A started process and the read ends of its standard error and output
// (-1 where not piped). It owns all three: leaving scope kills the process
// with SIGKILL, reaps it and closes the pipes, unless it was reaped before.
struct proc {
	pid_t pid = -1;
	int err = -1;
	int out = -1;
	int status = 0; // the wait status, once reaped

	proc() = default;
	proc(pid_t pid_, int err_, int out_) : pid(pid_), err(err_), out(out_)
	{
	}
	proc(const proc &) = delete;
	proc &operator=(const proc &) = delete;
	proc(proc &&other) noexcept;
	proc &operator=(proc &&other) noexcept;
	~proc();
};

// Where a started program's standard streams go, and what runs in the
// child just before the exec. A descriptor of -1 means a new pipe, whose
// read end the proc holds. With err_packets that pipe for standard error
// is in packet mode (O_DIRECT): each read returns what one write wrote.
struct start_options {
	void (*prepare)() = nullptr;
	int err_to = -1;
	int out_to = -1;
	bool err_packets = false;
};

// Forks and execs path with argv (argv[0] included), with an empty signal
// mask, as a harness would start it. Standard input is /dev/null. The
// child exits 127 when the exec fails.
proc start_program(const std::string &path, const std::vector<std::string> &argv,
		   const start_options &options = {});

// A program's arguments, argv[0] included where a start takes it.
using argv_list = std::vector<std::string>;
argv_list operator+(argv_list a, const argv_list &b);

// What a started program wrote and how it ended.
struct outcome {
	pid_t pid = -1;
	bool ended = false; // it ended by itself within the bound
	int status = 0;     // the wait status; killed by SIGKILL when not ended
	std::string out;
	std::string err;
};

// The exit status of o, or -1 when it did not exit (a signal ended it, or
// it was killed at the bound).
int exit_code(const outcome &o);

// Reads p's standard output, then its standard error, each to its end,
// then waits for p's end, all by one deadline on now_usecs' clock; a
// process still running then is killed and reaped.
outcome finish_by(proc &p, int64_t deadline);
outcome finish(proc &p, int timeout_ms);

// Starts path once for each argument list of runs (argv[0] name), all at
// once, then finishes each by one deadline timeout_ms away, so that a
// fault that stalls every row fails the table in one bound, not in one
// per row.
std::vector<outcome> run_all_of(const std::string &path, const std::string &name,
				const std::vector<argv_list> &runs, int timeout_ms,
				const start_options &options = {});

#ifdef RUNNER_PATH
// brivet-run, the build's own, with these arguments.
inline proc run_brivet_run(const argv_list &args, const start_options &options = {})
{
	return start_program(RUNNER_PATH, argv_list{"brivet-run"} + args, options);
}
inline std::vector<outcome> run_all(const std::vector<argv_list> &runs, int timeout_ms = 8000,
				    const start_options &options = {})
{
	return run_all_of(RUNNER_PATH, "brivet-run", runs, timeout_ms, options);
}
#endif

// Waits up to timeout_ms for the process to end. true: it did, and
// p.status holds how. false: it was still running, so it has been killed
// and reaped, and p.status says so.
bool wait_exit(proc &p, int timeout_ms);

// Kills (SIGKILL), reaps and closes; harmless when already done.
void end(proc &p);

// Not yet ended, nor reaped by wait_exit.
bool alive(const proc &p);

// "exit N", "signal NAME", or the raw status, for failure messages.
std::string describe_status(int status);

// Collects what fd delivers until end of file, `lines` newlines, or
// timeout_ms, whichever comes first.
std::string read_fd(int fd, int timeout_ms, int lines = -1);

// What each read of fd returns, one string per read, until end of file,
// `count` reads, or timeout_ms. On a packet-mode pipe that is one string
// per write of the writer.
std::vector<std::string> read_writes(int fd, int timeout_ms, int count);

// The signals the tests take with sigtimedwait: SIGHUP, SIGUSR1, SIGUSR2
// and SIGRTMIN.
sigset_t watched();

// 0 on timeout, else the signal, with its details in info.
int wait_signal(int timeout_ms, siginfo_t *info);

// Makes one system call fail with error from here on, in this process and
// what it execs, as a kernel or sandbox that refuses it would. For use in
// start_options::prepare; exits 126 when the filter cannot be installed.
void refuse(long call, int error);

// Makes every later call of `call` in this process and its descendants,
// through fork and exec, wait until the listener this returns lets it go
// on: a supervisor's view of a system call in flight. -1 with errno when
// the kernel will not.
int hold(long call);

// The same for each of several calls, through one listener: a process
// may have one listener alone.
int hold(std::initializer_list<long> calls);

// Makes call fail with error whenever its argument arg (from 0) has any of
// flags set, as a kernel that does not know those flags would. Exits 126
// when the filter cannot be installed.
void refuse_flags(long call, int arg, uint32_t flags, int error);

// Waits up to timeout_ms for a call held by the listener. true: one is
// held, and held says which, with its arguments and its id for release.
bool wait_held(int listener, int timeout_ms, struct seccomp_notif *held);

// Lets the held call with this id run as if it had never been held.
bool release(int listener, uint64_t id);

// Every line of text is line, and there is at least one.
testing::AssertionResult all_lines_are(const std::string &text, const std::string &line);

// Runs body in a forked child and hands back the text it returns: empty
// for a pass, "SKIP: ..." for a missing privilege, anything else a fault.
// The child gets timeout_ms in all; past that it is killed and the text
// says so. The child is killed too if this process ends first, so that a
// test binary killed on a timeout takes its PID namespaces with it.
std::string in_child(const std::function<std::string()> &body, int timeout_ms = 30000);

#define EXPECT_CHILD_PASSES(text)                                                                  \
	do {                                                                                       \
		const std::string result_ = (text);                                                \
		if (result_.rfind("SKIP: ", 0) == 0)                                               \
			GTEST_SKIP() << result_.substr(6);                                         \
		EXPECT_EQ(result_, "");                                                            \
	} while (0)

// Makes this process a child subreaper for the guard's life, so that
// orphans of what a test started come back to it. On the way out it kills
// and reaps every child still left, and the orphans of those, and puts the
// flag back.
struct subreaper_guard {
	int was = 0;
	subreaper_guard();
	subreaper_guard(const subreaper_guard &) = delete;
	subreaper_guard &operator=(const subreaper_guard &) = delete;
	~subreaper_guard();
};

// Sets one environment variable, or unsets it when value is nullptr, for
// the guard's life, so that what start_program starts inherits it; on the
// way out puts back what was there.
struct env_guard {
	std::string name;
	std::string old;
	bool had = false;
	env_guard(const char *name_, const char *value);
	env_guard(const env_guard &) = delete;
	env_guard &operator=(const env_guard &) = delete;
	~env_guard();
};

// A new empty directory under TMPDIR (else /tmp), removed with all it
// holds on the way out. path is empty when none could be made.
struct temp_dir {
	std::string path;
	temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	~temp_dir();
};

// The children of this process, as /proc shows them.
std::vector<pid_t> children_of_self();

// Kills and reaps every child of this process, and any orphan that comes
// back to it meanwhile; hands back the ids it ended.
std::vector<pid_t> end_children();

// Blocks the watched signals for the test, so that they wait for
// wait_signal instead of ending the process, and drains any left over. On
// the way out it fails the test if a child of this process is left (so a
// proc must not outlive the test body) or the subreaper flag was not put
// back, ends any such child, drains again and puts back the mask it found.
class process : public testing::Test {
      protected:
	sigset_t saved_mask{};
	int saved_subreaper = 0;
	void SetUp() override;
	void TearDown() override;
};

#ifdef HUNT_PATH
// brivet-hunt, the build's own, with these arguments: its output read
// for up to timeout_ms, then its standard error and its end for a second
// more.
inline outcome run_hunt(const argv_list &args, int timeout_ms = 20000,
			const start_options &options = {})
{
	proc p = start_program(HUNT_PATH, argv_list{HUNT_PATH} + args, options);
	outcome o;
	o.pid = p.pid;
	o.out = read_fd(p.out, timeout_ms);
	o.err = read_fd(p.err, 1000);
	o.ended = wait_exit(p, 1000);
	o.status = p.status;
	return o;
}
#endif

#endif
