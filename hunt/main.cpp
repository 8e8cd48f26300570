// SPDX-License-Identifier: ISC
// brivet-hunt: runs a command once without signals, to learn its status,
// then again and again under brivet-run's signalling at each interval, each
// run to a bound, and reports what failed, what hung and where.
#include "hunt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// A baseline that takes longer is taken for hung.
constexpr double baseline_bound_default = 60;
// The runs' bound without -t: ten times the baseline, at least this.
constexpr double run_bound_min = 5;
constexpr double run_bound_factor = 10;

int write_json(const struct hunt_state *h)
{
	if (h->o.json.empty())
		return 0;
	const int fd = open(h->o.json.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		hunt_failure(h->o.json.c_str(), errno);
		return -1;
	}
	write_all(fd, report_json(h));
	if (close(fd) != 0) {
		hunt_failure(h->o.json.c_str(), errno);
		return -1;
	}
	return 0;
}

// The hunt holds every run to the baseline's status, so it needs one that
// succeeds without signals.
int baseline_failed(const struct hunt_state *h)
{
	std::string text =
	    "brivet-hunt: baseline failed: " + describe_end(&h->baseline, h->bound) + "\n";
	if (h->baseline.err_tail.empty()) {
		text += "  standard error: empty\n";
	} else {
		text += "  standard error, last lines:\n";
		size_t at = 0;
		const std::string &tail = h->baseline.err_tail;
		while (at < tail.size()) {
			const size_t end = tail.find('\n', at);
			text += "    " + tail.substr(at, end - at) + "\n";
			at = end == std::string::npos ? tail.size() : end + 1;
		}
	}
	write_all(STDERR_FILENO, text);
	write_json(h);
	return status_not_hunted;
}

// -c: the preload library beside this program, and a command it can reach.
int find_library(struct hunt_state *h)
{
	char path[PATH_MAX];
	if (preload_find(path, sizeof path) != 0) {
		write_all(STDERR_FILENO, "brivet-hunt: -c is not available in this build\n");
		return -1;
	}
	char why[message_size];
	if (preload_refusal(h->o.command[0], path, why, sizeof why) != 0) {
		char escaped[escaped_size];
		escape_name(h->o.command[0], escaped, sizeof escaped);
		write_all(STDERR_FILENO, std::string("brivet-hunt: -c cannot reach '") + escaped +
					     "': it " + why + "\n");
		return -1;
	}
	h->library = path;
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	struct hunt_state h;
	const int status = read_arguments(argc, argv, &h.o);
	if (status != 0)
		return status < 0 ? 0 : status;
	if (h.o.preload && find_library(&h) != 0)
		return status_not_hunted;
	supervise_setup();
	h.terminal = isatty(STDERR_FILENO);

	h.bound = h.o.seconds > 0 ? h.o.seconds : baseline_bound_default;
	if (run_baseline(&h, h.bound) != 0 || h.stopped)
		return status_not_hunted;
	if (h.baseline.what != outcome::pass)
		return baseline_failed(&h);

	h.bound = h.o.seconds > 0 ? h.o.seconds
				  : std::max(run_bound_min, run_bound_factor * h.baseline.seconds);
	run_all(&h);

	write_all(STDOUT_FILENO, report_text(&h));
	if (write_json(&h) != 0)
		return status_not_hunted;
	return hunt_status(&h);
}
