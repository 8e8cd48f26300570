// SPDX-License-Identifier: ISC
// sleep_interval against a scripted clock and sleep: each sleep moves the
// clock by a set amount and reports complete or cut short.
#include "timing.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

struct step {
	int64_t advance_usecs; // how far the clock moves during this sleep
	int result;            // what the sleep reports
};

int64_t fake_now;
std::vector<step> script;
size_t next_step;
std::vector<uint32_t> sleeps;
int readings;

void start(int64_t now_usecs, std::vector<step> steps)
{
	fake_now = now_usecs;
	script = std::move(steps);
	next_step = 0;
	sleeps.clear();
	readings = 0;
}

} // namespace

int clock_read(struct timeval *now)
{
	readings++;
	int64_t secs = fake_now / 1000000;
	int64_t usecs = fake_now % 1000000;
	if (usecs < 0) {
		secs -= 1;
		usecs += 1000000;
	}
	now->tv_sec = secs;
	now->tv_usec = usecs;
	return 0;
}

// Past the end of the script every sleep runs its full length.
int sleep_usecs(uint32_t usecs)
{
	sleeps.push_back(usecs);
	if (next_step >= script.size() || sleeps.size() > 100) {
		fake_now += usecs;
		return 0;
	}
	const step s = script[next_step++];
	fake_now += s.advance_usecs;
	return s.result;
}

namespace {

struct interval_case {
	const char *name;
	int64_t start_usecs;
	int32_t interval;
	std::vector<step> steps;
	std::vector<uint32_t> expected_sleeps;
	int expected_readings;
};

void PrintTo(const interval_case &c, std::ostream *os)
{
	*os << c.name;
}

class interval : public testing::TestWithParam<interval_case> {};

TEST_P(interval, asks_for_what_is_left)
{
	const interval_case &c = GetParam();
	start(c.start_usecs, c.steps);
	sleep_interval(c.interval);
	EXPECT_EQ(sleeps, c.expected_sleeps);
	EXPECT_EQ(readings, c.expected_readings);
}

constexpr int64_t hour = 3600LL * 1000000;

INSTANTIATE_TEST_SUITE_P(
    cases, interval,
    testing::Values(
	// One reading before the sleep, none after a complete one.
	interval_case{"undisturbed", 1000000000, 1000, {}, {1000}, 1},
	interval_case{
	    "cut_short_resumes_remainder", 0, 500000, {{300000, -1}}, {500000, 200000}, 3},
	// 1 s of seconds fits the remainder's 1 s, but then 0.2 s of
	// microseconds exceeds what is left: no further sleep.
	interval_case{"overrun_returns", 0, 1000000, {{1200000, -1}}, {1000000}, 2},
	interval_case{"exact_remainder_sleeps_zero", 0, 500000, {{500000, -1}}, {500000, 0}, 3},
	// A whole second of a one-second interval, all of it in seconds.
	interval_case{"exact_second_sleeps_zero", 0, 1000000, {{1000000, -1}}, {1000000, 0}, 3},
	// 5.9 s to 6.1 s is 0.2 s, not 1 s and -0.8 s.
	interval_case{"borrow", 5900000, 500000, {{200000, -1}}, {500000, 300000}, 3},
	interval_case{"refused_at_once", 0, 1000000, {{3, -1}}, {1000000, 999997}, 3},
	interval_case{"cut_short_three_times",
		      0,
		      10000,
		      {{1000, -1}, {2500, -1}, {6000, -1}},
		      {10000, 9000, 6500, 500},
		      7},
	interval_case{"over_one_second_remainder", 0, 1000000, {{999999, -1}}, {1000000, 1}, 3},
	// A clock stepped back counts as no time passed.
	interval_case{"clock_back_a_microsecond", 100, 1000, {{-1, -1}}, {1000, 1000}, 3},
	interval_case{
	    "clock_back_an_hour", 10 * hour, 1000000, {{-hour, -1}}, {1000000, 1000000}, 3},
	interval_case{"clock_back_a_century",
		      0,
		      1000000,
		      {{-876000 * hour, -1}, {-876000 * hour, -1}},
		      {1000000, 1000000, 1000000},
		      5},
	// Further than 32 bits of seconds forward: more than was left.
	interval_case{
	    "clock_forward_past_32_bits", 0, 1000000, {{(1LL << 33) * 1000000, -1}}, {1000000}, 2}),
    [](const testing::TestParamInfo<interval_case> &p) { return std::string(p.param.name); });

// Cut-short sleeps while the clock is stepped back, by a microsecond up to
// a century, between short steps forward that use up 0.65 s of the 1 s in
// all: every sleep is resumed, and none asks for more than the one before,
// so a call cannot stall for longer than the interval per interruption.
TEST(interval_bounds, remainder_never_grows)
{
	std::vector<step> steps;
	steps.reserve(50);
	for (int64_t i = 0; i < 50; i++) {
		const int64_t back = i % 4 == 0 ? (i + 1) : (876000 * hour) * (i + 1) / 50;
		steps.push_back({i % 2 ? (i + 1) * 1000 : -back, -1});
	}
	start(100 * hour, steps);
	sleep_interval(1000000);
	ASSERT_FALSE(sleeps.empty());
	EXPECT_EQ(sleeps.size(), steps.size() + 1) << "a cut-short sleep was not resumed";
	EXPECT_EQ(sleeps.front(), 1000000U);
	for (size_t i = 1; i < sleeps.size(); i++)
		EXPECT_LE(sleeps[i], sleeps[i - 1]) << "sleep " << i;
	EXPECT_EQ(sleeps.back(), 350000U);
}

} // namespace
