// SPDX-License-Identifier: ISC
// Bytes as text: which are UTF-8, which a terminal would act on, and
// base64 for what JSON cannot carry as it is.
#include "hunt.h"

#include <cstdint>
#include <string>

namespace {

constexpr unsigned ascii_end = 0x80;
constexpr unsigned continuation_mask = 0xc0;
constexpr unsigned continuation_tag = 0x80;
constexpr unsigned continuation_bits = 0x3f;
constexpr unsigned bits_per_continuation = 6;
constexpr uint32_t code_max = 0x10ffff;
constexpr uint32_t surrogate_first = 0xd800;
constexpr uint32_t surrogate_last = 0xdfff;
constexpr uint32_t c1_last = 0x9f;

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

// The length of the UTF-8 sequence at text[i], its code point in *code;
// 0 where none starts there.
size_t utf8_sequence(const std::string &text, size_t i, uint32_t *code)
{
	const auto c = static_cast<unsigned char>(text[i]);
	*code = c;
	if (c < ascii_end)
		return 1;
	for (const lead &l : leads) {
		if ((c & l.mask) != l.tag)
			continue;
		if (i + l.length > text.size())
			return 0;
		uint32_t value = c & l.bits;
		for (size_t k = 1; k < l.length; k++) {
			const auto next = static_cast<unsigned char>(text[i + k]);
			if ((next & continuation_mask) != continuation_tag)
				return 0;
			value = value << bits_per_continuation | (next & continuation_bits);
		}
		if (value < l.least || value > code_max ||
		    (value >= surrogate_first && value <= surrogate_last))
			return 0;
		*code = value;
		return l.length;
	}
	return 0;
}

constexpr unsigned sextet_bits = 6;
constexpr unsigned sextet_mask = 0x3f;
constexpr unsigned byte_bits = 8;

} // namespace

size_t utf8_length(const std::string &text, size_t i)
{
	uint32_t code = 0;
	const size_t n = utf8_sequence(text, i, &code);
	return n > 1 && code <= c1_last ? 0 : n;
}

bool is_utf8(const std::string &text)
{
	for (size_t i = 0; i < text.size();) {
		uint32_t code = 0;
		const size_t n = utf8_sequence(text, i, &code);
		if (n == 0)
			return false;
		i += n;
	}
	return true;
}

std::string base64(const std::string &bytes)
{
	static constexpr char digits[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string out;
	for (size_t i = 0; i < bytes.size(); i += 3) {
		uint32_t group = 0;
		for (size_t k = 0; k < 3; k++) {
			group <<= byte_bits;
			if (i + k < bytes.size())
				group |= static_cast<unsigned char>(bytes[i + k]);
		}
		for (size_t k = 0; k < 4; k++) {
			const unsigned digit = group >> (sextet_bits * (3 - k)) & sextet_mask;
			// Past the last byte, a digit is padding.
			out += i + k <= bytes.size() ? digits[digit] : '=';
		}
	}
	return out;
}

// Eight bytes at a time, each word mixed in with a multiply and a shift
// (the constants of the splitmix64 finaliser); the bytes left over and the
// length close it. Fast enough that a run writing hundreds of megabytes
// costs the hunt little.
namespace {

constexpr uint64_t mix_multiplier = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t final_multiplier = 0xbf58476d1ce4e5b9ULL;
constexpr unsigned mix_shift = 29;
constexpr unsigned final_shift = 31;
constexpr unsigned word_bytes = 8;

uint64_t mixed(uint64_t h, uint64_t word)
{
	h ^= word;
	h *= mix_multiplier;
	return h ^ h >> mix_shift;
}

} // namespace

void stream_hash_start(struct stream_hash *s)
{
	*s = {0, 0, 0, 0};
}

void stream_hash_add(struct stream_hash *s, const char *data, size_t n)
{
	s->bytes += n;
	size_t i = 0;
	while (i < n && s->carried != 0) {
		s->carry |= static_cast<uint64_t>(static_cast<unsigned char>(data[i++]))
			    << (byte_bits * s->carried);
		if (++s->carried == word_bytes) {
			s->h = mixed(s->h, s->carry);
			s->carry = 0;
			s->carried = 0;
		}
	}
	// Little-endian whatever the machine, as the carried bytes are, so that
	// the hash does not depend on where the reads cut the stream.
	for (; i + word_bytes <= n; i += word_bytes) {
		uint64_t word = 0;
		for (unsigned k = word_bytes; k-- > 0;)
			word = word << byte_bits | static_cast<unsigned char>(data[i + k]);
		s->h = mixed(s->h, word);
	}
	for (; i < n; i++)
		s->carry |= static_cast<uint64_t>(static_cast<unsigned char>(data[i]))
			    << (byte_bits * s->carried++);
}

uint64_t stream_hash_end(const struct stream_hash *s)
{
	uint64_t h = mixed(mixed(s->h, s->carry), s->bytes);
	h *= final_multiplier;
	return h ^ h >> final_shift;
}
