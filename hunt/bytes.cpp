// SPDX-License-Identifier: ISC
// Bytes as text: which are UTF-8, which a terminal would act on, and
// base64 for what JSON cannot carry as it is.
#include "hunt.h"
#include "utf8.h"

#include <cstdint>
#include <string>

size_t utf8_length(const std::string &text, size_t i)
{
	uint32_t code = 0;
	const size_t n = utf8_decode(reinterpret_cast<const unsigned char *>(text.data()) + i,
				     text.size() - i, &code);
	return n > 1 && code <= c1_last ? 0 : n;
}

bool is_utf8(const std::string &text)
{
	return utf8_valid(text.data(), text.size()) != 0;
}

std::string base64(const std::string &bytes)
{
	std::string out;
	const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
	for (size_t i = 0; i < bytes.size(); i += 3) {
		char quad[4];
		base64_quad(p + i, bytes.size() - i, quad);
		out.append(quad, sizeof quad);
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
constexpr unsigned byte_bits = 8;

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
