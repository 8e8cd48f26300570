// SPDX-License-Identifier: ISC
// Ending every process below this one. A process is killed only through
// a pidfd opened on it and confirmed afterwards: its parent is still the
// one it was found under, and that parent is this process or is itself
// confirmed and alive. A bare id read from /proc may meanwhile name
// another process, once its owner ended and was reaped; a pidfd cannot.
#include "hunt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

// A round's wait for what it killed to end, before it looks again.
constexpr int round_wait_ms = 20;

struct found {
	pid_t pid;
	pid_t parent;
	int pidfd;
};

bool exited(int pidfd)
{
	struct pollfd p = {pidfd, POLLIN, 0};
	return poll(&p, 1, 0) != 0;
}

// The parent's id as /proc/PID/stat gives it, or -1.
pid_t parent_of(pid_t pid)
{
	const std::string stat = proc_read("/proc/" + std::to_string(pid) + "/stat", nullptr);
	// The name may hold anything, ')' included: the fields follow the last.
	const size_t close = stat.rfind(')');
	if (close == std::string::npos)
		return -1;
	// ") S 1234 ...": the state, then the parent.
	if (stat.size() < close + 4 || stat[close + 1] != ' ' || stat[close + 3] != ' ')
		return -1;
	const char *from = stat.c_str() + close + 4;
	char *end = nullptr;
	const long parent = strtol(from, &end, 10);
	return end != from && *end == ' ' ? static_cast<pid_t>(parent) : -1;
}

// Every process below this one, parents before their children, each held
// by a confirmed pidfd; spared ids are left out with all below them.
std::vector<struct found> confirmed_tree(const std::set<pid_t> &spare)
{
	std::vector<struct found> out;
	const pid_t self = getpid();
	std::vector<std::pair<pid_t, int>> parents{{self, -1}};
	while (!parents.empty()) {
		const auto [parent, parent_fd] = parents.back();
		parents.pop_back();
		for (const pid_t pid : children_of(parent)) {
			if (parent == self && spare.contains(pid))
				continue;
			const int fd = pidfd_open_id(pid);
			if (fd < 0)
				continue;
			// Confirmed after the pidfd was opened: the pidfd's process
			// has this parent, and the parent was still the one found
			// then (alive, held by its own pidfd, or this process).
			if (parent_of(pid) != parent || (parent_fd >= 0 && exited(parent_fd))) {
				close(fd);
				continue;
			}
			out.push_back({pid, parent, fd});
			parents.emplace_back(pid, fd);
		}
	}
	return out;
}

// Reaps the children of this process among found that have ended.
void reap_found(const std::vector<struct found> &tree, pid_t self)
{
	for (const struct found &f : tree) {
		if (f.parent != self)
			continue;
		siginfo_t info{};
		while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(f.pidfd), &info,
			      WEXITED | WNOHANG) < 0 &&
		       errno == EINTR) {
		}
	}
}

// Kills every process found, then waits a little for those that are this
// process's children, and reaps those that ended. What was killed ends in
// microseconds, unless it sits in an uninterruptible wait; its orphans
// come here, for the next round.
void kill_round(const std::vector<struct found> &tree, pid_t self, std::string *error)
{
	for (const struct found &f : tree)
		if (pidfd_signal(f.pidfd, SIGKILL) != 0 && errno != ESRCH && error->empty())
			*error = std::string("pidfd_send_signal: ") + strerror(errno);
	std::vector<struct pollfd> mine;
	for (const struct found &f : tree)
		if (f.parent == self)
			mine.push_back({f.pidfd, POLLIN, 0});
	if (!mine.empty())
		(void)poll(mine.data(), mine.size(), round_wait_ms);
	reap_found(tree, self);
}

} // namespace

std::string end_descendants(const std::set<pid_t> &spare, int64_t bound_usecs,
			    std::vector<std::string> *survivors)
{
	const pid_t self = getpid();
	const int64_t deadline = monotonic_usecs() + bound_usecs;
	std::string error;
	for (;;) {
		std::vector<struct found> tree = confirmed_tree(spare);
		if (tree.empty())
			return error;
		kill_round(tree, self, &error);
		const bool late = monotonic_usecs() >= deadline;
		if (late && survivors != nullptr)
			for (const struct found &f : tree)
				if (!exited(f.pidfd))
					survivors->push_back(process_brief(f.pid));
		for (const struct found &f : tree)
			close(f.pidfd);
		if (late)
			return error;
	}
}
