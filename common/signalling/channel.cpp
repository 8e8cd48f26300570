// SPDX-License-Identifier: ISC
// The signalling child's channels and the reading of what comes through
// them.
#include "channel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One packet from fd within timeout_ms, and in *sender the id of the
// process that sent it, as the kernel vouches for it (SO_PASSCRED: a
// process can name another only with CAP_SYS_ADMIN); -1 when none came
// with it. Its whole length, though no more than size is kept; 0 at the
// channel's end, -1 on a timeout or an error.
ssize_t packet_read(int fd, void *data, size_t size, pid_t *sender, int timeout_ms)
{
	*sender = -1;
	struct pollfd p = {fd, POLLIN, 0};
	for (;;) {
		const int ready = poll(&p, 1, timeout_ms);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return -1;
		alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
		struct iovec io = {data, size};
		struct msghdr m {};
		m.msg_iov = &io;
		m.msg_iovlen = 1;
		m.msg_control = control;
		m.msg_controllen = sizeof control;
		const ssize_t n = recvmsg(fd, &m, MSG_TRUNC | MSG_CMSG_CLOEXEC);
		if (n < 0 && errno == EINTR)
			continue;
		for (struct cmsghdr *c = n < 0 ? nullptr : CMSG_FIRSTHDR(&m); c != nullptr;
		     c = CMSG_NXTHDR(&m, c)) {
			if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
			    c->cmsg_len != CMSG_LEN(sizeof(struct ucred)))
				continue;
			struct ucred who {};
			memcpy(&who, CMSG_DATA(c), sizeof who);
			*sender = who.pid;
		}
		return n;
	}
}

// The helper form's first record: the command's process, before its exec,
// names the signalling child that its helper forked.
struct introduction {
	uint32_t size;
	int32_t child;
};

} // namespace

ssize_t process_reports_read(int fd, pid_t from, const struct verdict *v,
			     struct process_report *reports, size_t max, int timeout_ms)
{
	if (!v->all)
		return 0;
	const size_t want = std::min<size_t>(v->processes, max);
	auto *bytes = reinterpret_cast<char *>(reports);
	size_t have = 0;
	while (have < want * sizeof reports[0]) {
		pid_t sender = -1;
		const ssize_t n = packet_read(fd, bytes + have, want * sizeof reports[0] - have,
					      &sender, timeout_ms);
		if (n <= 0)
			break;
		// Another's packet, or one cut short: not the child's account.
		if (sender != from || static_cast<size_t>(n) > want * sizeof reports[0] - have ||
		    n % static_cast<ssize_t>(sizeof reports[0]) != 0)
			return -1;
		have += static_cast<size_t>(n);
	}
	return static_cast<ssize_t>(have / sizeof reports[0]);
}

int verdict_read(int fd, pid_t from, struct verdict *v, int timeout_ms)
{
	*v = {};
	pid_t sender = -1;
	const ssize_t n = packet_read(fd, v, sizeof *v, &sender, timeout_ms);
	if (n == static_cast<ssize_t>(sizeof *v) && sender == from && v->size == sizeof *v)
		return 0;
	*v = {};
	return -1;
}

int trace_summary_read(int fd, pid_t from, struct trace_summary *s, int timeout_ms)
{
	pid_t sender = -1;
	const ssize_t n = packet_read(fd, s, sizeof *s, &sender, timeout_ms);
	return n == static_cast<ssize_t>(sizeof *s) && sender == from && s->size == sizeof *s ? 0
											      : -1;
}

int verdict_introduce(int fd, pid_t child, int timeout_ms)
{
	const struct introduction record = {sizeof record, child};
	if (send(fd, &record, sizeof record, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof record))
		return -1;
	// The reader's answer: it has taken the record.
	char answer = 0;
	pid_t sender = -1;
	if (packet_read(fd, &answer, sizeof answer, &sender, timeout_ms) != 1) {
		errno = ETIMEDOUT;
		return -1;
	}
	return 0;
}

pid_t verdict_sender(int fd, pid_t command, int timeout_ms)
{
	struct introduction record {};
	pid_t sender = -1;
	const ssize_t n = packet_read(fd, &record, sizeof record, &sender, timeout_ms);
	if (n != static_cast<ssize_t>(sizeof record) || sender != command ||
	    record.size != sizeof record || record.child <= 0)
		return -1;
	const char answer = 'k';
	if (send(fd, &answer, sizeof answer, MSG_NOSIGNAL) != 1)
		return -1;
	return record.child;
}

int verdict_channel(int fds[2])
{
	// One record a packet, each with its sender's id, which the reader
	// checks: a command that takes the child's end (pidfd_getfd) sends
	// under its own.
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
		return -1;
	const int on = 1;
	if (setsockopt(fds[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0)
		return 0;
	const int error = errno;
	close(fds[0]);
	close(fds[1]);
	errno = error;
	return -1;
}

int private_channel(int fds[2])
{
	// Its hang-up, as a pipe's end of file, when the last holder of the
	// other end closes it or exits.
	return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
}
