// SPDX-License-Identifier: ISC
// brivet-run's rules for text: the interval with its units, and names as
// they stand in a message.
#include "text.h"
#include "usecs.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Two tables drive the parser of intervals and the escaper of names through accepted, refused and
// boundary inputs. Each row is checked on its own under a trace of its input, so a failure names
// the row and the rest still run. The parser is judged by both its result and its output argument,
// the escaper by the finished string alone.
TEST(usecs_from_text, takes_10us_to_1s_in_each_unit)
{
	// 4294967306 is 2^32 + 10, which cut to 32 bits would pass as 10; 0010 read as octal would be
	// 8 and refused.
	const struct {
		const char *text;
		int64_t usecs; // -1: refused
	} table[] = {
	    {"10", 10},         {"9", -1},       {"1000000", 1000000}, {"1000001", -1},
	    {"10us", 10},       {"9us", -1},     {"1ms", 1000},        {"1000ms", 1000000},
	    {"1001ms", -1},     {"1s", 1000000}, {"2s", -1},           {"0", -1},
	    {"0s", -1},         {"", -1},        {"ms", -1},           {"10MS", -1},
	    {"10 us", -1},      {" 10", -1},     {"+10", -1},          {"10.5", -1},
	    {"4294967306", -1}, {"0010", 10},    {"10usx", -1},        {"100s", -1},
	};
	for (const auto &c : table) {
		SCOPED_TRACE(c.text);
		// 7 lies below the smallest accepted value, 10, so a refused row shows that the output was
		// left untouched.
		uint32_t usecs = 7;
		const int result = usecs_from_text(c.text, &usecs);
		if (c.usecs < 0) {
			EXPECT_EQ(result, -1);
			EXPECT_EQ(usecs, 7U);
		} else {
			EXPECT_EQ(result, 0);
			EXPECT_EQ(usecs, static_cast<uint32_t>(c.usecs));
		}
	}
}

// Passes a C string, so a row's text must hold no NUL byte.
std::string escaped(const std::string &text)
{
	char out[escaped_size];
	escape_name(text.c_str(), out, sizeof out);
	return out;
}

TEST(escape_name, writes_what_is_not_printable_as_escapes)
{
	const struct {
		std::string text;
		std::string shown;
	} table[] = {
	    {"plain-name_1.0", "plain-name_1.0"},
	    {"a\nb\tc", "a\\nb\\tc"},
	    {"back\\slash", "back\\\\slash"},
	    {"\x1b[31m", "\\x1b[31m"},
	    {"del\x7f", "del\\x7f"},
	    {"\x01\x1f ~", "\\x01\\x1f ~"},
	    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
	     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
	    {"\xc2\x85", "\\xc2\\x85"},          // U+0085, a C1 control
	    {"\xc0\xaf", "\\xc0\\xaf"},          // overlong
	    {"\xed\xa0\x80", "\\xed\\xa0\\x80"}, // a surrogate
	    {"\xff\xfe", "\\xff\\xfe"},
	    {"cut\xe2\x82", "cut\\xe2\\x82"}, // a sequence cut short
	    {std::string(name_max, 'x'), std::string(name_max, 'x')},
	    {std::string(name_max + 1, 'x'), std::string(name_max, 'x') + "..."},
	    {std::string(name_max, '\n'),
	     [] {
		     // The limit counts bytes of the name, not of its escaped form: name_max newlines give
		     // 2 * name_max characters and no "...".
		     std::string s;
		     for (size_t i = 0; i < name_max; i++)
			     s += "\\n";
		     return s;
	     }()},
	};
	for (const auto &c : table) {
		SCOPED_TRACE(c.text.substr(0, 40));
		EXPECT_EQ(escaped(c.text), c.shown);
	}
}

} // namespace
