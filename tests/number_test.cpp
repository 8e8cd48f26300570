// SPDX-License-Identifier: ISC
#include "printable.h"
#include "signaller.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

// Checks convert_number against a table of texts, each row giving the value expected or saying
// that errno must become ERANGE. A separate test covers an errno that is already set before the
// call.
struct number_case {
	const char *text;
	uint32_t value;
	// When true, value is not compared, so such rows just hold 0 there.
	bool range_error;
};

void PrintTo(const number_case &c, std::ostream *os)
{
	*os << printable(c.text);
}

class number_rule : public testing::TestWithParam<number_case> {};

TEST_P(number_rule, converts_with_32_bit_outcome)
{
	const number_case &c = GetParam();
	// Success does not clear errno, so a value left by an earlier case would fail the check for 0
	// below.
	errno = 0;
	const uint32_t value = convert_number(c.text);
	if (c.range_error) {
		EXPECT_EQ(errno, ERANGE) << printable(c.text);
	} else {
		EXPECT_EQ(errno, 0) << printable(c.text);
		EXPECT_EQ(value, c.value) << printable(c.text);
	}
}

// A minus sign wraps modulo 2^32: "-100" gives 4294967296 - 100 = 4294967196. Range is judged on
// the digits before negation, so "-4294967296" is an error although it would wrap to 0.
// 18446744073709551615 still fits in 64 bits, so a 64-bit strtoul alone would not report it.
INSTANTIATE_TEST_SUITE_P(
    table, number_rule,
    testing::Values(
	number_case{"0", 0, false}, number_case{"100", 100, false}, number_case{" 100", 100, false},
	number_case{" \t\n\v\f\r100", 100, false}, number_case{"+100", 100, false},
	number_case{"100abc", 100, false}, number_case{"1 2", 1, false},
	number_case{"-100", 4294967196U, false}, number_case{"", 0, false},
	number_case{"abc", 0, false}, number_case{"0x10", 0, false}, number_case{"+-1", 0, false},
	number_case{"- 1", 0, false}, number_case{"-0", 0, false},
	number_case{"\x85"
		    "1",
		    0, false},
	number_case{"-1", 4294967295U, false}, number_case{"4294967295", 4294967295U, false},
	// White space before a sign: any kind not skipped hides the sign.
	number_case{"\r-1", 4294967295U, false}, number_case{" \t\n\v\f\r-1", 4294967295U, false},
	number_case{"-4294967295", 1, false},
	number_case{"000000000000000000000000000004294967295", 4294967295U, false},
	number_case{"-000000000000000000000000000004294967295", 1, false},
	number_case{"4294967296", 0, true}, number_case{"-4294967296", 0, true},
	number_case{"18446744073709551615", 0, true}, number_case{"-18446744073709551615", 0, true},
	number_case{"18446744073709551616", 0, true}, number_case{"-18446744073709551616", 0, true},
	number_case{"99999999999999999999999999999", 0, true}));

// A successful conversion leaves an earlier error in place, as strtoul does.
TEST(number_rule_errno, success_keeps_errno)
{
	errno = EINTR;
	EXPECT_EQ(convert_number("42"), 42U);
	EXPECT_EQ(errno, EINTR);
}

} // namespace
