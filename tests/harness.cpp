// SPDX-License-Identifier: ISC
#include "harness.h"
#include "printable.h"
#include "proc_stat.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Resetting to -1 makes a second call do nothing, so end can run again on a proc that is already
// ended.
void close_fd(int &fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
}

// Overwrites the descriptors in `to` without closing them, so the caller must have ended it first.
// `from` is left with nothing to kill or close when its destructor runs end.
void take(proc &to, proc &from)
{
	to.pid = from.pid;
	to.err = from.err;
	to.out = from.out;
	to.status = from.status;
	from.pid = -1;
	from.err = -1;
	from.out = -1;
}

// A filter that gives `call` the action and lets every other call through.
struct call_filter {
	struct sock_filter code[4];
	struct sock_fprog prog;
};

// A match falls through to the action; any other number skips one instruction to the allow.
void make_filter(call_filter *f, long call, uint32_t action)
{
	const struct sock_filter code[] = {
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1),
	    BPF_STMT(BPF_RET | BPF_K, action),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	std::copy(std::begin(code), std::end(code), f->code);
	// prog points into the same struct, so f is filled in place and must stay where it is until
	// the filter is installed.
	f->prog = {sizeof f->code / sizeof f->code[0], f->code};
}

// Polls fd for input until the deadline: what poll reported (input, hang
// up or error), or 0 once the deadline passes with nothing.
short poll_until(int fd, int64_t deadline)
{
	for (;;) {
		const int64_t left = deadline - now_usecs();
		if (left < 0)
			return 0;
		struct pollfd p = {fd, POLLIN, 0};
		// Rounds down to whole milliseconds: with 900 us left the timeout is 0, which still
		// reports input already there. After EINTR the time left is worked out afresh.
		const int ready = poll(&p, 1, static_cast<int>(left / 1000));
		if (ready > 0)
			return p.revents;
		if (ready == 0 || errno != EINTR)
			return 0;
	}
}

// Reaps pid if it has ended: 1 when reaped, 0 when still running, -1 when
// it is not (or no longer) a child of this process.
int reap(pid_t pid, int *status)
{
	for (;;) {
		const pid_t got = waitpid(pid, status, WNOHANG);
		if (got == pid)
			return 1;
		if (got == 0)
			return 0;
		if (errno != EINTR)
			return -1;
	}
}

} // namespace

// The monotonic clock keeps deadlines right when the wall clock is set.
int64_t now_usecs()
{
	struct timespec ts {};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

proc::proc(proc &&other) noexcept
{
	take(*this, other);
}

proc &proc::operator=(proc &&other) noexcept
{
	// Without this check, assigning a proc to itself would kill its own child and close its pipes.
	if (this != &other) {
		end(*this);
		take(*this, other);
	}
	return *this;
}

proc::~proc()
{
	end(*this);
}

// The proc returned holds the read ends of the pipes, or -1 for a stream the caller sent
// elsewhere. A failed pipe or fork gives a default proc; a failed exec shows only later, as exit
// status 127.
proc start_program(const std::string &path, const std::vector<std::string> &argv,
		   const start_options &options)
{
	int err[2] = {-1, -1};
	int out[2] = {-1, -1};
	// O_DIRECT puts the pipe in packet mode, where each read returns one write; read_writes counts
	// on that.
	const int err_flags = O_CLOEXEC | (options.err_packets ? O_DIRECT : 0);
	if ((options.err_to < 0 && pipe2(err, err_flags) != 0) ||
	    (options.out_to < 0 && pipe2(out, O_CLOEXEC) != 0)) {
		close_fd(err[0]);
		close_fd(err[1]);
		return {};
	}
	const pid_t pid = fork();
	if (pid == 0) {
		const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
		dup2(null, STDIN_FILENO);
		// The copies dup2 makes lack close-on-exec, so they outlive execv while the pipe ends
		// themselves close.
		dup2(options.err_to >= 0 ? options.err_to : err[1], STDERR_FILENO);
		dup2(options.out_to >= 0 ? options.out_to : out[1], STDOUT_FILENO);
		// The signal mask survives exec, and process::SetUp blocks the watched signals, so without
		// this the program would start with them blocked.
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		// Runs last before the exec, so a filter installed here holds for the program too, and
		// must let execv through.
		if (options.prepare != nullptr)
			options.prepare();
		std::vector<char *> args;
		args.reserve(argv.size() + 1);
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(path.c_str(), args.data());
		// _exit skips the exit handlers and stdio buffers copied from the test process.
		_exit(127);
	}
	// While this process held a write end, reading would never meet end of file.
	close_fd(err[1]);
	close_fd(out[1]);
	if (pid < 0) {
		close_fd(err[0]);
		close_fd(out[0]);
		return {};
	}
	return {pid, err[0], out[0]};
}

// True when the child ended by itself, its status then in p, or when there was none to wait for.
// The pipes stay open on success, so output can be read afterwards; on timeout end kills the child
// and closes them.
bool wait_exit(proc &p, int timeout_ms)
{
	if (p.pid <= 0)
		return true;
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	for (;;) {
		const int reaped = reap(p.pid, &p.status);
		if (reaped != 0) {
			p.pid = -1;
			return reaped > 0;
		}
		// Checked after the reap, so a timeout of 0 still takes one look.
		if (now_usecs() >= deadline)
			break;
		usleep(1000);
	}
	end(p);
	return false;
}

// Safe to repeat. status becomes that of the killed child, and pid is cleared because the id may
// be reused once reaped.
void end(proc &p)
{
	if (p.pid > 0) {
		kill(p.pid, SIGKILL);
		while (waitpid(p.pid, &p.status, 0) < 0 && errno == EINTR) {
		}
		p.pid = -1;
	}
	close_fd(p.err);
	close_fd(p.out);
}

bool alive(const proc &p)
{
	if (p.pid <= 0)
		return false;
	// Zeroed because waitid also returns 0 when nothing has ended; si_pid still 0 is what tells
	// the two apart.
	siginfo_t info{};
	// WNOWAIT leaves an ended process to be reaped by wait_exit or end.
	return waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
	       info.si_pid == 0;
}

std::string describe_status(int status)
{
	if (WIFEXITED(status))
		return "exit " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status)) {
		// No abbreviation for the real-time signals.
		const char *name = sigabbrev_np(WTERMSIG(status));
		return "signal " +
		       (name != nullptr ? std::string(name) : std::to_string(WTERMSIG(status)));
	}
	return "status " + std::to_string(status);
}

// Reads to end of file, an error, the deadline or the given number of newlines; a negative count
// sets no limit. It takes whole chunks, so the text may run past the last line asked for.
std::string read_fd(int fd, int timeout_ms, int lines)
{
	std::string text;
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	for (;;) {
		if (lines >= 0 && std::count(text.begin(), text.end(), '\n') >= lines)
			return text;
		if (poll_until(fd, deadline) == 0)
			return text;
		char buf[4096];
		const ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			return text;
		text.append(buf, static_cast<size_t>(n));
	}
}

// Each element is one write only if the pipe was made with err_packets; an ordinary pipe may join
// or split them.
std::vector<std::string> read_writes(int fd, int timeout_ms, int count)
{
	std::vector<std::string> writes;
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	while (static_cast<int>(writes.size()) < count && poll_until(fd, deadline) != 0) {
		// A packet longer than the buffer would be cut; a page holds any line.
		char buf[4096];
		const ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			break;
		writes.emplace_back(buf, static_cast<size_t>(n));
	}
	return writes;
}

// The one set that is blocked in SetUp, waited for and drained, so a signal added here gets all
// three.
sigset_t watched()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGHUP);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGUSR2);
	sigaddset(&set, SIGRTMIN);
	return set;
}

// The signals must be blocked, as SetUp leaves them, or they would be delivered instead of waiting
// to be taken. Returns 0 when the time runs out.
int wait_signal(int timeout_ms, siginfo_t *info)
{
	const sigset_t set = watched();
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	for (;;) {
		// Clamped because a negative time is an error; zero still takes a signal already pending.
		// 1500000 us left becomes 1 s and 500000000 ns.
		const int64_t left = std::max<int64_t>(deadline - now_usecs(), 0);
		struct timespec ts = {static_cast<time_t>(left / 1000000),
				      static_cast<long>(left % 1000000) * 1000};
		const int sig = sigtimedwait(&set, info, &ts);
		if (sig > 0)
			return sig;
		if (errno != EINTR)
			return 0;
	}
}

// A filter cannot be removed and passes through fork and exec, so this belongs in a child, such as
// a prepare hook or the body of in_child.
void refuse(long call, int error)
{
	call_filter f{};
	make_filter(&f, call, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error));
	// An unprivileged process may install a filter only once it has given up new privileges.
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &f.prog) != 0)
		_exit(126);
}

// Returns the listener on which wait_held sees the stopped callers and release lets them go, or -1
// on failure.
int hold(long call)
{
	call_filter f{};
	make_filter(&f, call, SECCOMP_RET_USER_NOTIF);
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		return -1;
	// The raw call is needed because prctl has no way to pass the flag that asks for a listener.
	return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
					SECCOMP_FILTER_FLAG_NEW_LISTENER, &f.prog));
}

int hold(std::initializer_list<long> calls)
{
	// The number, then one jump for each call to the hold at the end.
	std::vector<struct sock_filter> code;
	code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
	const auto n = static_cast<uint8_t>(calls.size());
	uint8_t at = 0;
	// The jumps shrink so that all land on the last instruction. With three calls they sit at 1 to
	// 3 with offsets 3, 2 and 1, each reaching 5; no match falls through to the allow at 4.
	// Offsets are 8 bits wide, which bounds the list at 255 calls.
	for (const long call : calls)
		code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call),
					static_cast<uint8_t>(n - at++), 0));
	code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
	code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
	// Taken after the last push_back, which could have moved the code.
	struct sock_fprog prog = {static_cast<unsigned short>(code.size()), code.data()};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		return -1;
	return static_cast<int>(
	    syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

// Refuses the call only when the argument has at least one of the flags set; flags in its upper 32
// bits are not looked at.
void refuse_flags(long call, int arg, uint32_t flags, int error)
{
	// The low half of the argument, on a little-endian machine.
	const auto arg_at = static_cast<uint32_t>(offsetof(struct seccomp_data, args) +
						  sizeof(uint64_t) * static_cast<size_t>(arg));
	// Both misses land on the final allow at 5: the wrong number jumps 3 from instruction 1, and
	// no flag set jumps 1 from instruction 3.
	struct sock_filter code[] = {
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 3),
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_at),
	    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flags, 0, 1),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {sizeof code / sizeof code[0], code};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
		_exit(126);
}

// On true, the caller named in held stays blocked in its call until release is given held's id.
bool wait_held(int listener, int timeout_ms, struct seccomp_notif *held)
{
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	// Without POLLIN the held callers have all gone, and a receive would
	// block.
	while ((poll_until(listener, deadline) & POLLIN) != 0) {
		// The kernel wants the record zeroed.
		*held = {};
		if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, held) == 0)
			return true;
		// ENOENT: the caller went away before the record was taken.
		if (errno != EINTR && errno != ENOENT)
			return false;
	}
	return false;
}

// The kernel then runs the call as its caller made it. This flag requires the value and error to
// be zero, as the braces leave them. False when the caller is no longer waiting.
bool release(int listener, uint64_t id)
{
	struct seccomp_notif_resp resp {};
	resp.id = id;
	resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
	return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) == 0;
}

// Steps through the text by the length of line, so line must include its newline. A last line cut
// short fails: "ab\nab" against "ab\n" differs at 3.
testing::AssertionResult all_lines_are(const std::string &text, const std::string &line)
{
	if (line.empty())
		return testing::AssertionFailure() << "no line to compare with";
	if (text.empty())
		return testing::AssertionFailure() << "no line written";
	for (size_t at = 0; at < text.size(); at += line.size())
		if (text.compare(at, line.size(), line) != 0)
			return testing::AssertionFailure()
			       << "expected lines of " << printable(line) << ", got "
			       << printable(text.substr(at, 200));
	return testing::AssertionSuccess();
}

// Keeps what cannot be undone, such as a filter, out of the test process. Trouble in the child is
// added to the returned text, so comparing that text with the expected one also catches a crash or
// a hang.
std::string in_child(const std::function<std::string()> &body, int timeout_ms)
{
	int result[2];
	if (pipe2(result, O_CLOEXEC) != 0)
		return "pipe failed";
	const pid_t pid = fork();
	if (pid == 0) {
		// Must come before the poll below: the child's own copy of the read end would make the
		// reader look present.
		close(result[0]);
		// A parent gone already would never send it; its end of the pipe
		// going tells, where getppid would not in a new PID namespace.
		struct pollfd reader = {result[1], 0, 0};
		if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || poll(&reader, 1, 0) != 0)
			_exit(1);
		const std::string text = body();
		(void)!write(result[1], text.data(), text.size());
		_exit(0);
	}
	close(result[1]);
	// The read end goes in err so that the proc's destructor closes it.
	proc child{pid, result[0], -1};
	const int64_t started = now_usecs();
	std::string text = read_fd(child.err, timeout_ms);
	const auto spent = static_cast<int>((now_usecs() - started) / 1000);
	// At least a second is left, so a child that wrote its text just before the deadline can still
	// exit.
	if (!wait_exit(child, std::max(timeout_ms - spent, 1000)))
		return text + " (test process still running after " + std::to_string(timeout_ms) +
		       " ms: killed)";
	if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0)
		text += " (test process ended with " + describe_status(child.status) + ")";
	return text;
}

env_guard::env_guard(const char *name_, const char *value) : name(name_)
{
	const char *was = getenv(name_);
	// Tells a variable that was unset from one set to nothing. The old value is copied below
	// because setenv may overwrite what getenv returned.
	had = was != nullptr;
	if (had)
		old = was;
	if (value != nullptr)
		setenv(name_, value, 1);
	else
		unsetenv(name_);
}

env_guard::~env_guard()
{
	if (had)
		setenv(name.c_str(), old.c_str(), 1);
	else
		unsetenv(name.c_str());
}

temp_dir::temp_dir()
{
	const char *base = getenv("TMPDIR");
	std::string pattern =
	    std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/brivet-test.XXXXXX";
	// mkdtemp fills in the X's in place. On failure path stays empty, and the destructor then
	// removes nothing.
	if (mkdtemp(pattern.data()) != nullptr)
		path = pattern;
}

temp_dir::~temp_dir()
{
	if (!path.empty()) {
		std::error_code ignored;
		// Takes the error code so that a failed removal does not throw out of a destructor.
		std::filesystem::remove_all(path, ignored);
	}
}

std::vector<pid_t> children_of_self()
{
	std::vector<pid_t> found;
	DIR *dir = opendir("/proc");
	if (dir == nullptr)
		return found;
	const pid_t self = getpid();
	// cppcheck-suppress readdirCalled ; one thread; readdir_r is deprecated
	while (const struct dirent *entry = readdir(dir)) {
		char *digits_end = nullptr;
		const long pid = strtol(entry->d_name, &digits_end, 10);
		// Skips entries that are not wholly a number, such as self.
		if (pid <= 0 || *digits_end != '\0')
			continue;
		if (parent_of(static_cast<pid_t>(pid)) == self)
			found.push_back(static_cast<pid_t>(pid));
	}
	closedir(dir);
	return found;
}

// Returns the ids it killed, which TearDown reports as children left behind.
std::vector<pid_t> end_children()
{
	std::vector<pid_t> ended;
	// Each one killed hands its own children to this process while it is
	// a subreaper, so look again until none is left; a bound keeps a fork
	// bomb from holding the test for ever.
	for (int round = 0; round < 100; round++) {
		const std::vector<pid_t> left = children_of_self();
		if (left.empty())
			break;
		for (const pid_t pid : left) {
			kill(pid, SIGKILL);
			while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
			}
			ended.push_back(pid);
		}
	}
	return ended;
}

// As a subreaper this process adopts orphaned descendants, which is how children_of_self comes to
// see them.
subreaper_guard::subreaper_guard()
{
	prctl(PR_GET_CHILD_SUBREAPER, &was, 0, 0, 0);
	prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

subreaper_guard::~subreaper_guard()
{
	// Before the flag is put back, while orphans of the killed still come here.
	end_children();
	prctl(PR_SET_CHILD_SUBREAPER, was, 0, 0, 0);
}

namespace {

// Takes every watched signal already pending. A sender that goes on for a
// second is a leak of some test, and is reported.
bool drain_signals()
{
	const int64_t deadline = now_usecs() + 1000000;
	siginfo_t info;
	// A timeout of 0 takes only what is already pending.
	while (wait_signal(0, &info) != 0)
		if (now_usecs() > deadline)
			return false;
	return true;
}

int subreaper_flag()
{
	int flag = 0;
	prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0);
	return flag;
}

} // namespace

void process::SetUp()
{
	// Blocked before draining, since sigtimedwait takes only signals that are held pending.
	const sigset_t set = watched();
	sigprocmask(SIG_BLOCK, &set, &saved_mask);
	saved_subreaper = subreaper_flag();
	drain_signals();
}

// The order matters: children are killed first so none goes on sending, then signals are drained,
// and the mask comes back last, since a signal still pending would be delivered at that point.
void process::TearDown()
{
	std::string left;
	// Appended in two steps: g++ 12 at -O3 misreads " " + string as an
	// overlapping copy (-Wrestrict).
	for (const pid_t pid : end_children()) {
		left += ' ';
		left += std::to_string(pid);
	}
	EXPECT_EQ(left, "") << "children still running after the test, now killed";
	EXPECT_EQ(subreaper_flag(), saved_subreaper) << "subreaper flag not put back";
	// Put back even after a failed check, so the next test does not inherit the change.
	prctl(PR_SET_CHILD_SUBREAPER, saved_subreaper, 0, 0, 0);
	EXPECT_TRUE(drain_signals()) << "watched signals still arriving after the test";
	sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
}

argv_list operator+(argv_list a, const argv_list &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// -1 stands for a run that timed out or was ended by a signal.
int exit_code(const outcome &o)
{
	return o.ended && WIFEXITED(o.status) ? WEXITSTATUS(o.status) : -1;
}

outcome finish_by(proc &p, int64_t deadline)
{
	const auto left = [deadline] {
		return static_cast<int>(std::max<int64_t>(deadline - now_usecs(), 0) / 1000);
	};
	outcome o;
	// Noted now because wait_exit clears it.
	o.pid = p.pid;
	// The three steps share one deadline; what one uses is gone for the next.
	o.out = read_fd(p.out, left());
	o.err = read_fd(p.err, left());
	o.ended = wait_exit(p, left());
	o.status = p.status;
	return o;
}

outcome finish(proc &p, int timeout_ms)
{
	return finish_by(p, now_usecs() + timeout_ms * 1000LL);
}

// Starts every run before waiting for any, so they overlap; outcomes keep the order of runs. name
// becomes argv[0].
std::vector<outcome> run_all_of(const std::string &path, const std::string &name,
				const std::vector<argv_list> &runs, int timeout_ms,
				const start_options &options)
{
	std::vector<proc> started;
	started.reserve(runs.size());
	for (const argv_list &args : runs)
		started.push_back(start_program(path, argv_list{name} + args, options));
	const int64_t deadline = now_usecs() + timeout_ms * 1000LL;
	std::vector<outcome> outcomes;
	outcomes.reserve(started.size());
	for (proc &p : started)
		outcomes.push_back(finish_by(p, deadline));
	return outcomes;
}
