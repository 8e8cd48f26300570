// SPDX-License-Identifier: ISC
// The texts under test hold tabs, carriage returns and stray bytes. ctest
// names its cases after them, and logs quote them; shown raw they would
// make both binary. Header only, so that the unit tests need no harness.
#ifndef BRIVET_TESTS_PRINTABLE_H
#define BRIVET_TESTS_PRINTABLE_H

#include <string>
#include <string_view>

// text in double quotes, as a C string literal would spell it: the usual
// escapes for quotes, backslashes and the common controls, \xHH (always
// two digits) for any other control and every byte from 0x7f up.
inline std::string printable(std::string_view text)
{
	constexpr std::string_view hex = "0123456789abcdef";
	constexpr std::string_view plain = "\"\\\a\b\t\n\v\f\r";
	constexpr std::string_view escape = "\"\\abtnvfr";
	std::string out = "\"";
	for (const char ch : text) {
		const auto c = static_cast<unsigned char>(ch);
		const size_t at = plain.find(ch);
		if (at != std::string_view::npos) {
			out += '\\';
			out += escape[at];
		} else if (c < 0x20 || c >= 0x7f) {
			out += "\\x";
			out += hex[c >> 4];
			out += hex[c & 0xf];
		} else {
			out += ch;
		}
	}
	out += '"';
	return out;
}

#endif
