// SPDX-License-Identifier: ISC
// The signalling child's channels and the reading of what comes through
// them.
#include "channel.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

size_t process_reports_read(int fd, const struct verdict *v, struct process_report *reports,
			    size_t max, int timeout_ms)
{
	if (!v->all)
		return 0;
	const size_t want = std::min<size_t>(v->processes, max);
	auto *bytes = reinterpret_cast<char *>(reports);
	size_t have = 0;
	struct pollfd p = {fd, POLLIN, 0};
	while (have < want * sizeof reports[0]) {
		const int ready = poll(&p, 1, timeout_ms);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			break;
		const ssize_t n = read(fd, bytes + have, want * sizeof reports[0] - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		have += static_cast<size_t>(n);
	}
	return have / sizeof reports[0];
}

int verdict_read(int fd, struct verdict *v, int timeout_ms)
{
	*v = {};
	auto *bytes = reinterpret_cast<char *>(v);
	size_t have = 0;
	struct pollfd p = {fd, POLLIN, 0};
	while (have < sizeof *v) {
		const int ready = poll(&p, 1, timeout_ms);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return -1;
		const ssize_t n = read(fd, bytes + have, sizeof *v - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		have += static_cast<size_t>(n);
	}
	return v->size == sizeof *v ? 0 : -1;
}

int verdict_channel(int fds[2])
{
	// One record a packet; the writer is the child alone.
	return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
}

int private_channel(int fds[2])
{
	// Its hang-up, as a pipe's end of file, when the last holder of the
	// other end closes it or exits.
	return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
}
