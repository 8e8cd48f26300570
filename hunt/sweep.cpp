// SPDX-License-Identifier: ISC
// Ending every process below this one, or below it in given sessions. A
// process is killed only through a pidfd opened on it and confirmed
// afterwards: its parent is still the one it was found under, and that
// parent is this process or is itself confirmed and alive. A bare id read
// from /proc may meanwhile name another process, once its owner ended and
// was reaped; a pidfd cannot.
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
constexpr int decimal = 10;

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

// The parent's id and the session's as /proc/PID/stat gives them; false
// where it could not be read.
bool stat_ids(pid_t pid, pid_t *parent, pid_t *session)
{
	const std::string stat = proc_read("/proc/" + std::to_string(pid) + "/stat", nullptr);
	// The name may hold anything, ')' included: the fields follow the last.
	const size_t close = stat.rfind(')');
	if (close == std::string::npos)
		return false;
	// ") S 1234 1234 1234 ...": the state, then the parent, the process
	// group and the session.
	if (stat.size() < close + 4 || stat[close + 1] != ' ' || stat[close + 3] != ' ')
		return false;
	const char *from = stat.c_str() + close + 4;
	long ids[3] = {};
	for (long &id : ids) {
		char *end = nullptr;
		id = strtol(from, &end, decimal);
		if (end == from || *end != ' ')
			return false;
		from = end + 1;
	}
	*parent = static_cast<pid_t>(ids[0]);
	*session = static_cast<pid_t>(ids[2]);
	return true;
}

// Every process below this one, parents before their children, each held
// by a confirmed pidfd. With sessions, only the children of this process
// in one of them are taken, each with all below it.
std::vector<struct found> confirmed_tree(const std::set<pid_t> *sessions)
{
	std::vector<struct found> out;
	const pid_t self = getpid();
	std::vector<std::pair<pid_t, int>> parents{{self, -1}};
	while (!parents.empty()) {
		const auto [parent, parent_fd] = parents.back();
		parents.pop_back();
		for (const pid_t pid : children_of(parent)) {
			const int fd = pidfd_open_id(pid);
			if (fd < 0)
				continue;
			// Confirmed after the pidfd was opened: the pidfd's process
			// has this parent, and the parent was still the one found
			// then (alive, held by its own pidfd, or this process). A
			// child of this process keeps its id until it is reaped, so
			// its session is read from the process the pidfd holds.
			pid_t found_parent = -1;
			pid_t session = -1;
			if (!stat_ids(pid, &found_parent, &session) || found_parent != parent ||
			    (parent_fd >= 0 && exited(parent_fd)) ||
			    (parent == self && sessions != nullptr &&
			     !sessions->contains(session))) {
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

std::string end_descendants(const std::set<pid_t> *sessions, int64_t bound_usecs,
			    std::vector<std::string> *survivors)
{
	const pid_t self = getpid();
	const int64_t deadline = monotonic_usecs() + bound_usecs;
	std::string error;
	for (;;) {
		std::vector<struct found> tree = confirmed_tree(sessions);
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
