// SPDX-License-Identifier: ISC
// What brivet-run says a run tested, from the record its child keeps: the
// rule for an untested run at its boundaries, and the lines, with checks
// and sends far apart, as they are at short intervals.
#include "request.h"
#include "text.h"
#include "verdict.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct verdict record(uint64_t sent, uint64_t checks, uint64_t blocked, uint64_t failed = 0)
{
	struct verdict v {};
	v.size = sizeof v;
	v.signalling = 1;
	v.checked = 1;
	v.sent = sent;
	v.checks = checks;
	v.blocked = blocked;
	v.failed = failed;
	v.first_error = failed > 0 ? EPERM : 0;
	v.ran_usecs = 1234567;
	v.first_usecs = sent > 0 ? 1234 : -1;
	v.handled = -1;
	v.interrupted = -1;
	v.median_usecs = 650;
	v.sleeping = checks / 2;
	strcpy(v.name, "cmd");
	return v;
}

// None sent, and the child never saw the command take the signal: it
// ended before the child began.
struct verdict unseen()
{
	struct verdict v = record(0, 0, 0);
	v.signalling = 0;
	v.checked = 0;
	v.preloaded = 1;
	v.handled = 0;
	v.median_usecs = -1;
	return v;
}

std::string line_of(const struct verdict &v, int verbose, int wait = 1,
		    const char *library = nullptr)
{
	char *const command[] = {const_cast<char *>("/bin/cmd"), nullptr};
	struct run_request r {};
	r.usecs = 100;
	r.signal = SIGUSR1;
	r.expect_handler = wait;
	r.check_state = 1;
	r.verbose = verbose;
	r.command = command;
	r.library = library;
	char line[message_size];
	const int n = verdict_line(&r, &v, line, sizeof line);
	return n > 0 ? std::string(line, static_cast<size_t>(n)) : "";
}

// Untested: no signal sent, or blocked or pending at more than half of at
// least ten checks, whatever the number of signals sent.
TEST(verdict_rule, untested_at_the_boundaries)
{
	const struct {
		struct verdict v;
		int untested;
	} table[] = {
	    {record(0, 0, 0), 1},        {record(0, 20, 0), 1},       {record(1, 0, 0), 0},
	    {record(100, 9, 9), 0},  // too few checks to say
	    {record(100, 10, 6), 1}, // the fewest that say
	    {record(100, 10, 5), 0}, // half is not more than half
	    {record(1900, 272, 272), 1}, {record(1900, 272, 137), 1}, {record(1900, 272, 136), 0},
	    {record(100, 272, 137), 1}, // fewer sent than checks: still the checks
	};
	for (const auto &c : table) {
		SCOPED_TRACE(testing::Message() << "sent " << c.v.sent << ", " << c.v.blocked
						<< " of " << c.v.checks << " checks");
		EXPECT_EQ(verdict_untested(&c.v), c.untested);
	}
}

TEST(verdict_rule, lines_give_the_share_of_checks)
{
	const std::string run = "brivet-run: ";
	const struct {
		const char *what;
		struct verdict v;
		int verbose;
		int wait;
		std::string line;
		const char *library = nullptr; // -c
	} table[] = {
	    {"a real test says nothing", record(1900, 272, 38), 0, 1, ""},
	    {"mostly blocked", record(1900, 272, 272), 0, 1,
	     run + "'/bin/cmd' had SIGUSR1 blocked or still pending at 100% of 272 checks; 1900 "
		   "sent\n"},
	    {"mostly blocked, and failed sends", record(1900, 272, 200, 3), 0, 1,
	     run + "'/bin/cmd' had SIGUSR1 blocked or still pending at 73% of 272 checks; 1900 "
		   "sent; 3 sends failed (the first: Operation not permitted)\n"},
	    {"failed sends alone", record(1900, 272, 38, 3), 0, 1,
	     run + "3 of 1903 sends of SIGUSR1 to '/bin/cmd' failed (the first: Operation not "
		   "permitted)\n"},
	    {"none sent", record(0, 0, 0), 0, 1,
	     run + "sent no signal: '/bin/cmd' ran 1.234 s, ending before the first SIGUSR1\n"},
	    {"its own handler never seen", unseen(), 0, 1,
	     run + "sent no signal: '/bin/cmd' ran 1.234 s and never caught SIGUSR1\n"},
	    // -n waits for no handler, and -c's is there before main: no
	    // signal was to be caught first.
	    {"none sent with -n", unseen(), 0, 0,
	     run + "sent no signal: '/bin/cmd' ran 1.234 s, ending before the first SIGUSR1\n"},
	    {"none sent with -c", unseen(), 0, 1,
	     run + "sent no signal: '/bin/cmd' ran 1.234 s, ending before the first SIGUSR1\n",
	     "/lib/x.so"},
	    {"summary, its own handler never seen", unseen(), 1, 1,
	     run + "sent 0 SIGUSR1 to '/bin/cmd' in 1.234 s; it ended before it caught SIGUSR1\n"},
	    {"summary with -c, none sent", unseen(), 1, 1,
	     run + "sent 0 SIGUSR1 to '/bin/cmd' in 1.234 s; it ended before the first SIGUSR1; "
		   "handled 0\n",
	     "/lib/x.so"},
	    {"summary", record(1900, 272, 38), 1, 1,
	     run + "sent 1900 SIGUSR1 to '/bin/cmd' in 1.234 s, every 650 us (asked 100 us); the "
		   "first 1.234 ms after the handler was seen; blocked or pending at 13% of 272 "
		   "checks; blocked in a call at 50% of sends (sampled at 272 of them)\n"},
	    {"summary with -n", record(1900, 272, 38), 1, 0,
	     run +
		 "sent 1900 SIGUSR1 to '/bin/cmd' in 1.234 s, every 650 us (asked 100 us); the "
		 "first 1.234 ms after the start; blocked or pending at 13% of 272 checks; blocked "
		 "in a call at 50% of sends (sampled at 272 of them)\n"},
	    {"summary, mostly blocked", record(1900, 272, 272, 2), 1, 1,
	     run + "sent 1900 SIGUSR1 to '/bin/cmd' in 1.234 s, every 650 us (asked 100 us); the "
		   "first 1.234 ms after the handler was seen; blocked or pending at 100% of 272 "
		   "checks; blocked in a call at 50% of sends (sampled at 272 of them); 2 sends "
		   "failed (the first: Operation not permitted); so it was hardly tested\n"},
	    {"summary, too few checks", record(9, 9, 9), 1, 1,
	     run +
		 "sent 9 SIGUSR1 to '/bin/cmd' in 1.234 s, every 650 us (asked 100 us); the first "
		 "1.234 ms after the handler was seen; too few checks (9) to tell how often it was "
		 "blocked\n"},
	};
	for (const auto &c : table) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(line_of(c.v, c.verbose, c.wait, c.library), c.line);
	}
}

// -a: the reports cut for a record that must stay small (brivet-hunt's
// runs): those -v shows before the others, each in its order, the command
// first, and the rest folded into one record that keeps their counts. The
// reports: 29 processes, of which every third from the second lived too
// briefly to be shown, and the child's own fold of 5 that ended.
TEST(process_reports_fold, keeps_the_shown_first_and_folds_the_rest)
{
	char *const command[] = {const_cast<char *>("cmd"), nullptr};
	struct run_request r {};
	r.usecs = 1000;
	r.signal = SIGUSR1;
	r.command = command;
	constexpr size_t n = 30;
	const auto reports = [] {
		std::vector<struct process_report> all(n);
		for (size_t i = 0; i < n; i++) {
			struct process_report &p = all[i];
			p.pid = static_cast<int32_t>(100 + i);
			p.count = 1;
			p.root = i == 0;
			p.sent = i % 3 == 0 ? i + 1 : 0;
			p.lived_usecs = i % 3 == 1 ? 5000 : 10;
			p.why = p.sent > 0 ? process_signalled : process_ended_first;
		}
		all[n - 1].why = process_merged;
		all[n - 1].count = 5;
		all[n - 1].sent = 7;
		return all;
	};
	const auto pids = [](std::initializer_list<int> from_to) {
		std::vector<int32_t> out;
		for (const auto *at = from_to.begin(); at != from_to.end(); at += 2)
			for (int pid = *at; pid <= *(at + 1); pid++)
				out.push_back(pid);
		return out;
	};
	const struct {
		size_t max;
		std::vector<int32_t> kept; // the pids, the fold not counted
	} table[] = {
	    {n, pids({100, 128})}, // within room: as it came, the child's fold too
	    {8, {100, 101, 103, 104, 106, 107, 109}},
	    // Room for every one shown and four more.
	    {25, pids({100, 113, 115, 116, 118, 119, 121, 122, 124, 125, 127, 128})},
	};
	uint64_t sent_all = 0;
	uint32_t count_all = 0;
	for (const struct process_report &p : reports()) {
		sent_all += p.sent;
		count_all += p.count;
	}
	for (const auto &c : table) {
		SCOPED_TRACE(testing::Message() << "at most " << c.max);
		std::vector<struct process_report> cut = reports();
		const size_t kept = process_reports_fold(&r, cut.data(), n, c.max);
		ASSERT_LE(kept, c.max);
		ASSERT_EQ(kept, c.kept.size() + 1);
		EXPECT_EQ(cut[kept - 1].why, process_merged);
		std::vector<int32_t> got;
		uint64_t sent = 0;
		uint32_t count = 0;
		for (size_t i = 0; i < kept; i++) {
			if (i + 1 < kept)
				got.push_back(cut[i].pid);
			sent += cut[i].sent;
			count += cut[i].count;
		}
		EXPECT_EQ(got, c.kept);
		EXPECT_EQ(cut[0].root, 1);
		EXPECT_EQ(sent, sent_all);
		EXPECT_EQ(count, count_all);
	}
}

// The child found the command ended at its first look: how long it ran is
// unknown (-1), and the line says what was seen instead of a time.
TEST(verdict_rule, lines_of_a_run_whose_command_ended_before_the_child_looked)
{
	struct verdict v = unseen();
	v.ran_usecs = -1;
	v.preloaded = 0;
	v.handled = -1;
	const std::string late = "the signalling child started after";
	const struct {
		int signal;
		int verbose;
		std::string line;
	} table[] = {
	    {SIGUSR1, 0, "brivet-run: sent no signal: " + late + " '/bin/cmd' ended\n"},
	    {SIGUSR1, 1, "brivet-run: sent 0 SIGUSR1 to '/bin/cmd'; " + late + " it ended\n"},
	    {SIGSTOP, 0, "brivet-run: no stop completed: " + late + " '/bin/cmd' ended\n"},
	    {SIGSTOP, 1,
	     "brivet-run: stopped and continued '/bin/cmd' 0 times; " + late +
		 " it ended; so it was not tested\n"},
	};
	for (const auto &row : table) {
		char *const command[] = {const_cast<char *>("/bin/cmd"), nullptr};
		struct run_request r {};
		r.usecs = 100;
		r.signal = row.signal;
		r.expect_handler = row.signal != SIGSTOP;
		r.check_state = 1;
		r.verbose = row.verbose;
		r.command = command;
		char line[message_size];
		const int n = verdict_line(&r, &v, line, sizeof line);
		EXPECT_EQ(std::string(line, n > 0 ? static_cast<size_t>(n) : 0), row.line)
		    << row.signal << " " << row.verbose;
	}
}

// -a -v: the processes that caught the signal come first, then those that
// never did, each in the order seen: behind a shim (a pyenv shell, env)
// the interpreter leads, not the shells before it. Beyond twenty lines,
// the groups by name, in the same order.
TEST(process_lines, those_that_caught_the_signal_come_first)
{
	char *const command[] = {const_cast<char *>("python3"), nullptr};
	struct run_request r {};
	r.usecs = 1000;
	r.signal = SIGUSR1;
	r.command = command;
	const auto report = [](int32_t pid, const char *name, int32_t why) {
		struct process_report p {};
		p.pid = pid;
		p.why = why;
		strcpy(p.name, name);
		p.count = 1;
		p.root = pid == 100;
		p.sent = why == process_signalled || why == process_blocked ? 50 : 0;
		p.checks = 10;
		p.blocked = why == process_blocked ? 9 : 0;
		p.lived_usecs = 50000;
		return p;
	};
	// The names in the lines, in order.
	const auto names = [&r](const std::vector<struct process_report> &reports) {
		char text[message_size];
		const int n = process_lines(&r, reports.data(), reports.size(), text, sizeof text);
		std::vector<std::string> out;
		std::string lines(text, n > 0 ? static_cast<size_t>(n) : 0);
		for (size_t at = 0; (at = lines.find('\'', at)) != std::string::npos;) {
			const size_t end = lines.find('\'', at + 1);
			out.push_back(lines.substr(at + 1, end - at - 1));
			at = lines.find('\n', end);
		}
		return out;
	};
	const std::vector<struct process_report> shim = {
	    report(100, "bash", process_caught_none),
	    report(101, "pyenv-version-f", process_caught_none),
	    report(102, "python3", process_signalled),
	    report(103, "head", process_ended_first),
	    report(104, "worker", process_blocked),
	};
	EXPECT_EQ(names(shim), (std::vector<std::string>{"python3", "head", "worker", "bash",
							 "pyenv-version-f"}));
	// 30 processes: grouped, the shells' group after the interpreter's.
	std::vector<struct process_report> many;
	many.reserve(30);
	for (int32_t i = 0; i < 25; i++)
		many.push_back(report(100 + i, "bash", process_caught_none));
	for (int32_t i = 25; i < 30; i++)
		many.push_back(report(100 + i, "python3", process_signalled));
	EXPECT_EQ(names(many), (std::vector<std::string>{"python3", "bash"}));
}

} // namespace
