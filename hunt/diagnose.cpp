// SPDX-License-Identifier: ISC
// Where a hung run sits, read from /proc before anything is killed: for
// the command and each descendant, thread by thread, a few times over, the
// system call, the wait channel, the blocked and pending signals and,
// where it can be read, the kernel stack.
#include "hunt.h"
#include "proc.h"
#include "signals.h"
#include "syscalls.h"
#include "units.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Enough to tell a thread that sits in one call from one that moves, and
// to find in its call a thread that signals keep waking.
constexpr int sample_count = 5;
constexpr long sample_gap_ms = 10;
constexpr size_t read_chunk = 4096;

std::string read_file(const std::string &path, int *error = nullptr)
{
	return proc_read(path, error);
}

std::vector<pid_t> threads_of(pid_t pid)
{
	std::vector<pid_t> tids;
	const std::string dir_path = "/proc/" + std::to_string(pid) + "/task";
	DIR *dir = opendir(dir_path.c_str());
	if (dir == nullptr)
		return tids;
	// cppcheck-suppress readdirCalled ; one thread; readdir_r is deprecated
	while (const struct dirent *entry = readdir(dir)) {
		char *end = nullptr;
		const long tid = strtol(entry->d_name, &end, 10);
		if (tid > 0 && *end == '\0')
			tids.push_back(static_cast<pid_t>(tid));
	}
	closedir(dir);
	return tids;
}

// Preorder, with each process's depth below root.
void walk(pid_t pid, int depth, std::set<pid_t> *seen, std::vector<std::pair<pid_t, int>> *out)
{
	if (!seen->insert(pid).second)
		return;
	out->emplace_back(pid, depth);
	for (const pid_t child : children_of(pid))
		walk(child, depth + 1, seen, out);
}

std::vector<std::pair<pid_t, int>> tree_with_depths(pid_t root)
{
	std::set<pid_t> seen;
	std::vector<std::pair<pid_t, int>> out;
	walk(root, 0, &seen, &out);
	return out;
}

// The value of one "Key:\t..." line of a status file.
std::string status_field(const std::string &status, const char *key)
{
	const std::string wanted = std::string("\n") + key + ":";
	size_t at = ("\n" + status).find(wanted);
	if (at == std::string::npos)
		return "";
	at += wanted.size() - 1;
	while (at < status.size() && (status[at] == '\t' || status[at] == ' '))
		at++;
	const size_t end = status.find('\n', at);
	return status.substr(at, end == std::string::npos ? end : end - at);
}

// A signal mask from /proc, in hex, as names; "none" when empty.
std::string mask_names(const std::string &hex)
{
	if (hex.empty())
		return "?";
	std::string names;
	const size_t digits = hex.size();
	for (size_t i = 0; i < digits; i++) {
		const char c = hex[digits - 1 - i];
		static constexpr char hex_digits[] = "0123456789abcdef";
		const char *digit = c == '\0' ? nullptr : strchr(hex_digits, c);
		if (digit == nullptr)
			return hex;
		const auto value = static_cast<int>(digit - hex_digits);
		for (int bit = 0; bit < 4; bit++) {
			if ((value & (1 << bit)) == 0)
				continue;
			char name[signal_name_size];
			signal_name(static_cast<int>(i * 4) + bit + 1, name, sizeof name);
			if (!names.empty())
				names += ' ';
			names += name;
		}
	}
	return names.empty() ? "none" : names;
}

// The call a thread is in: its name, "running" on a CPU, or "not in a
// system call" when it is blocked elsewhere (a page fault, a stop).
std::string call_of(const std::string &syscall_file)
{
	if (syscall_file.empty())
		return "?";
	if (syscall_file.rfind("running", 0) == 0)
		return "running";
	char *end = nullptr;
	const long nr = strtol(syscall_file.c_str(), &end, 10);
	if (end == syscall_file.c_str())
		return "?";
	if (nr < 0)
		return "not in a system call";
	const char *name = syscall_name(nr);
	return name != nullptr ? name : "syscall " + std::to_string(nr);
}

// The arguments of the call a syscall file names, as the kernel gives
// them (six, in hexadecimal): "clock_nanosleep(0x1, 0x0, 0x7ffd..., ...)"
// shows a sleep restarted with its own remainder (request and remainder
// at one address) at once. Empty where the file names no call.
std::vector<std::string> args_of(const std::string &syscall_file)
{
	std::vector<std::string> words;
	size_t at = 0;
	while (at < syscall_file.size()) {
		const size_t from = syscall_file.find_first_not_of(" \n", at);
		if (from == std::string::npos)
			break;
		const size_t end = syscall_file.find_first_of(" \n", from);
		words.push_back(syscall_file.substr(from, end - from));
		at = end == std::string::npos ? syscall_file.size() : end;
	}
	// The number, six arguments, the stack and instruction pointers.
	constexpr size_t call_words = 9;
	constexpr size_t arguments = 6;
	if (words.size() != call_words || words[0].empty() || words[0][0] == '-' ||
	    words[0] == "running")
		return {};
	return {words.begin() + 1, words.begin() + 1 + arguments};
}

struct call_seen {
	std::string call;
	std::vector<std::string> args;
	bool operator==(const call_seen &) const = default;
};

struct thread_view {
	pid_t pid = 0;
	pid_t tid = 0;
	int depth = 0;
	std::string name;
	std::vector<std::string> calls;
	std::vector<struct call_seen> with_args; // each call and arguments seen, once
	std::string wchan;
	std::string state;
	std::string blocked;
	std::string pending;
	std::string shared_pending;
	std::string stack;
	std::string unreadable; // what could not be read, and why
};

// "syscall: Permission denied": once for each file, where it failed.
void note_unreadable(struct thread_view *t, const char *file, int error)
{
	const std::string what = std::string(file) + ": " + strerror(error);
	if (t->unreadable.find(what) == std::string::npos)
		t->unreadable += (t->unreadable.empty() ? "" : "; ") + what;
}

void sample(pid_t pid, int depth, pid_t tid, struct thread_view *t)
{
	const std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
	const std::string status = read_file(base + "/status");
	if (status.empty())
		return;
	int error = 0;
	t->pid = pid;
	t->tid = tid;
	t->depth = depth;
	char escaped[escaped_size];
	escape_name(status_field(status, "Name").c_str(), escaped, sizeof escaped);
	t->name = escaped;
	// Another user's process, or a set-user-ID one, hides these.
	const std::string call = read_file(base + "/syscall", &error);
	if (call.empty() && error != 0)
		note_unreadable(t, "syscall", error);
	t->calls.push_back(call_of(call));
	const struct call_seen seen = {t->calls.back(), args_of(call)};
	constexpr size_t kept = 3;
	if (!seen.args.empty() && t->with_args.size() < kept &&
	    std::find(t->with_args.begin(), t->with_args.end(), seen) == t->with_args.end())
		t->with_args.push_back(seen);
	error = 0;
	std::string wchan = read_file(base + "/wchan", &error);
	if (wchan.empty() && error != 0)
		note_unreadable(t, "wchan", error);
	else if (!wchan.empty() && wchan != "0")
		t->wchan = wchan;
	// Where syscall is refused, the kernel gives 0 for wchan, not the truth.
	if (!t->unreadable.empty() && t->wchan.empty())
		t->wchan = "?";
	// "S (sleeping)": the word alone.
	t->state = status_field(status, "State");
	const size_t open = t->state.find('(');
	if (open != std::string::npos && t->state.back() == ')')
		t->state = t->state.substr(open + 1, t->state.size() - open - 2);
	t->blocked = mask_names(status_field(status, "SigBlk"));
	t->pending = mask_names(status_field(status, "SigPnd"));
	t->shared_pending = mask_names(status_field(status, "ShdPnd"));
	if (t->stack.empty())
		t->stack = read_file(base + "/stack");
}

void pause_ms(long ms)
{
	struct timespec until {};
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_nsec += ms * nsecs_per_msec;
	until.tv_sec += until.tv_nsec / nsecs_per_sec;
	until.tv_nsec %= nsecs_per_sec;
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
	}
}

// brivet-run's signalling child is a fork of this program that never
// executes anything else: it is ours, not the command's.
bool is_signaller(pid_t pid)
{
	static const std::string self = [] {
		char path[PATH_MAX];
		const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
		return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
	}();
	char path[PATH_MAX];
	const std::string link = "/proc/" + std::to_string(pid) + "/exe";
	const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
	return n > 0 && !self.empty() && self == std::string(path, static_cast<size_t>(n));
}

// The system call in a kernel stack, from its entry point's frame
// ("__se_sys_clock_nanosleep+0x13d/0x180"), or "" where none is there.
std::string stack_call(const std::string &stack)
{
	constexpr char entry[] = "sys_";
	for (size_t at = stack.find(entry); at != std::string::npos;
	     at = stack.find(entry, at + 1)) {
		const size_t from = at + sizeof entry - 1;
		const size_t end = stack.find('+', from);
		if (end == std::string::npos)
			break;
		std::string name = stack.substr(from, end - from);
		if (syscall_known(name.c_str()))
			return name;
	}
	return "";
}

// The call seen most often among the samples. A thread on a CPU, or
// stopped outside any call (as a signal is delivered), counts only when no
// sample found it in a call; then its kernel stack, where readable, names
// the call it keeps coming back to (under signals every few microseconds
// a thread is mostly seen handling them).
std::string main_call(const std::vector<const struct thread_view *> &threads)
{
	std::map<std::string, int> counts;
	std::map<std::string, int> others;
	for (const struct thread_view *t : threads)
		for (const std::string &call : t->calls)
			if (call == "running" || call == "not in a system call" || call == "?")
				others[call]++;
			else
				counts[call]++;
	if (counts.empty())
		for (const struct thread_view *t : threads) {
			const std::string call = stack_call(t->stack);
			if (!call.empty())
				counts[call]++;
		}
	const std::map<std::string, int> &from = counts.empty() ? others : counts;
	std::string best = "?";
	int most = 0;
	for (const auto &[call, count] : from)
		if (count > most) {
			best = call;
			most = count;
		}
	return best;
}

// One thread's lines: where each sample found it, its signals, its stack.
std::string thread_text(const struct thread_view &t)
{
	std::string text = "  " + std::to_string(t.pid) + "/" + std::to_string(t.tid) + " '" +
			   t.name + "' " + t.state + ":";
	for (const std::string &call : t.calls)
		text += " " + call;
	for (const struct call_seen &c : t.with_args) {
		text += "\n    " + c.call + "(";
		for (size_t i = 0; i < c.args.size(); i++)
			text += (i == 0 ? "" : ", ") + c.args[i];
		text += ")";
	}
	text += "\n    wchan " + (t.wchan.empty() ? std::string("none") : t.wchan) + "; SigBlk " +
		t.blocked + "; SigPnd " + t.pending + "; ShdPnd " + t.shared_pending + "\n";
	if (!t.unreadable.empty())
		text += "    could not read " + t.unreadable + "\n";
	size_t at = 0;
	while (at < t.stack.size()) {
		size_t end = t.stack.find('\n', at);
		if (end == std::string::npos)
			end = t.stack.size();
		text += "    " + t.stack.substr(at, end - at) + "\n";
		at = end + 1;
	}
	return text;
}

// The same as thread_text, for the JSON: each field apart, the stack a
// line an entry.
nlohmann::ordered_json thread_json(const struct thread_view &t)
{
	using json = nlohmann::ordered_json;
	json with_args = json::array();
	for (const struct call_seen &c : t.with_args)
		with_args.push_back({{"call", c.call}, {"args", c.args}});
	json stack = json::array();
	size_t at = 0;
	while (at < t.stack.size()) {
		size_t end = t.stack.find('\n', at);
		if (end == std::string::npos)
			end = t.stack.size();
		stack.push_back(t.stack.substr(at, end - at));
		at = end + 1;
	}
	return {{"pid", t.pid},
		{"tid", t.tid},
		{"name", t.name},
		{"state", t.state},
		{"calls", t.calls},
		{"args", with_args},
		{"wchan", t.wchan.empty() ? json(nullptr) : json(t.wchan)},
		{"blocked", t.blocked},
		{"pending", t.pending},
		{"shared_pending", t.shared_pending},
		{"stack", stack},
		{"unreadable", t.unreadable.empty() ? json(nullptr) : json(t.unreadable)}};
}

// One sample of each thread of pid, added to what earlier samples saw.
void sample_process(pid_t pid, int depth, std::vector<struct thread_view> *views,
		    std::map<std::pair<pid_t, pid_t>, size_t> *index)
{
	for (const pid_t tid : threads_of(pid)) {
		const auto [at, added] = index->emplace(std::make_pair(pid, tid), views->size());
		if (added)
			views->emplace_back();
		sample(pid, depth, tid, &(*views)[at->second]);
	}
}

} // namespace

std::string proc_read(const std::string &path, int *error)
{
	std::string text;
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		if (error != nullptr)
			*error = errno;
		return text;
	}
	char buffer[read_chunk];
	for (;;) {
		const ssize_t n = read(fd, buffer, sizeof buffer);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && error != nullptr)
			*error = errno;
		if (n <= 0)
			break;
		text.append(buffer, static_cast<size_t>(n));
	}
	close(fd);
	return text;
}

std::vector<pid_t> children_of(pid_t pid)
{
	std::vector<pid_t> children;
	const std::string base = "/proc/" + std::to_string(pid) + "/task/";
	for (const pid_t tid : threads_of(pid))
		(void)proc_children_each(
		    AT_FDCWD, (base + std::to_string(tid) + "/children").c_str(),
		    [](void *context, pid_t child) -> int {
			    static_cast<std::vector<pid_t> *>(context)->push_back(child);
			    return 0;
		    },
		    &children);
	return children;
}

std::string process_brief(pid_t pid)
{
	const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
	char escaped[escaped_size];
	escape_name(status_field(status, "Name").c_str(), escaped, sizeof escaped);
	std::string state = status_field(status, "State");
	const size_t open = state.find('(');
	if (open != std::string::npos && state.back() == ')')
		state = state.substr(open + 1, state.size() - open - 2);
	return std::to_string(pid) + " '" + escaped + "' " + (state.empty() ? "?" : state);
}

struct diagnosis diagnose(pid_t root)
{
	struct diagnosis d;
	std::vector<struct thread_view> views;
	std::map<std::pair<pid_t, pid_t>, size_t> index;
	for (int s = 0; s < sample_count; s++) {
		if (s > 0)
			pause_ms(sample_gap_ms);
		for (const auto &[pid, depth] : tree_with_depths(root))
			if (pid != root && !is_signaller(pid))
				sample_process(pid, depth, &views, &index);
	}

	int deepest = 0;
	for (const struct thread_view &t : views)
		deepest = t.pid != 0 && t.depth > deepest ? t.depth : deepest;
	std::vector<const struct thread_view *> leaf;
	nlohmann::ordered_json threads = nlohmann::ordered_json::array();
	for (const struct thread_view &t : views) {
		if (t.pid == 0)
			continue;
		if (t.depth == deepest)
			leaf.push_back(&t);
		d.text += thread_text(t);
		threads.push_back(thread_json(t));
	}
	d.syscall = leaf.empty() ? "?" : main_call(leaf);
	// Names are escaped already; the rest is ASCII.
	d.text +=
	    '\0' + threads.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
	return d;
}

void diagnosis_split(std::string *diagnosis, std::string *samples)
{
	const size_t at = diagnosis->find('\0');
	if (at == std::string::npos) {
		samples->clear();
		return;
	}
	*samples = diagnosis->substr(at + 1);
	diagnosis->erase(at);
}
