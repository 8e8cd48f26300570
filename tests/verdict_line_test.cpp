// SPDX-License-Identifier: ISC
// What brivet-run says a run tested, from the record its child keeps: the
// rule for an untested run at its boundaries, and the lines, with checks
// and sends far apart, as they are at short intervals.
#include "runner.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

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

} // namespace
