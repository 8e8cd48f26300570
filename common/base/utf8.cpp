// SPDX-License-Identifier: ISC
#include "utf8.h"

namespace {

constexpr unsigned ascii_end = 0x80;
constexpr unsigned continuation_mask = 0xc0;
constexpr unsigned continuation_tag = 0x80;
constexpr unsigned continuation_bits = 0x3f;
constexpr unsigned bits_per_continuation = 6;
constexpr uint32_t code_max = 0x10ffff;
constexpr uint32_t surrogate_first = 0xd800;
constexpr uint32_t surrogate_last = 0xdfff;

// A lead byte: the bits that tag it, the bits of the code point it holds,
// the sequence's length, and the least code point it may encode (shorter
// forms of a smaller one are refused).
struct lead {
	unsigned mask;
	unsigned tag;
	unsigned bits;
	size_t length;
	uint32_t least;
};
constexpr lead leads[] = {
    {0xe0, 0xc0, 0x1f, 2, 0x80}, {0xf0, 0xe0, 0x0f, 3, 0x800}, {0xf8, 0xf0, 0x07, 4, 0x10000}};

constexpr unsigned sextet_bits = 6;
constexpr unsigned sextet_mask = 0x3f;
constexpr unsigned byte_bits = 8;

} // namespace

size_t utf8_decode(const unsigned char *bytes, size_t n, uint32_t *code)
{
	*code = n > 0 ? bytes[0] : 0;
	if (n == 0)
		return 0;
	if (bytes[0] < ascii_end)
		return 1;
	for (const lead &l : leads) {
		if ((bytes[0] & l.mask) != l.tag)
			continue;
		if (l.length > n)
			return 0;
		uint32_t value = bytes[0] & l.bits;
		for (size_t k = 1; k < l.length; k++) {
			if ((bytes[k] & continuation_mask) != continuation_tag)
				return 0;
			value = value << bits_per_continuation | (bytes[k] & continuation_bits);
		}
		if (value < l.least || value > code_max ||
		    (value >= surrogate_first && value <= surrogate_last))
			return 0;
		*code = value;
		return l.length;
	}
	return 0;
}

int utf8_valid(const char *bytes, size_t n)
{
	const auto *p = reinterpret_cast<const unsigned char *>(bytes);
	for (size_t i = 0; i < n;) {
		uint32_t code = 0;
		const size_t length = utf8_decode(p + i, n - i, &code);
		if (length == 0)
			return 0;
		i += length;
	}
	return 1;
}

void base64_quad(const unsigned char *bytes, size_t n, char quad[4])
{
	static constexpr char digits[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	uint32_t group = 0;
	for (size_t k = 0; k < 3; k++)
		group = group << byte_bits | (k < n ? bytes[k] : 0U);
	for (size_t k = 0; k < 4; k++) {
		const unsigned digit = group >> (sextet_bits * (3 - k)) & sextet_mask;
		// Past the last byte, a digit is padding.
		quad[k] = k <= n ? digits[digit] : '=';
	}
}
