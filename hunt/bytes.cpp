// SPDX-License-Identifier: ISC
// Bytes as text: which are UTF-8, which a terminal would act on, and
// base64 for what JSON cannot carry as it is.
#include "hunt.h"
#include "utf8.h"

#include <cstdint>
#include <string>
#include <xxhash.h>

// Measures and checks UTF-8, encodes bytes as base64 and hashes a stream piece by piece.
// utf8_length gives 0 for a character of several bytes whose code is at most c1_last, so an
// encoded C1 control is not counted as a character. A hash needs stream_hash_start, then
// stream_hash_add for each piece, then stream_hash_end, which frees the state they share.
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
		// Gets the count of bytes left, since the last group may hold only one or two: four bytes
		// make two groups, eight characters.
		base64_quad(p + i, bytes.size() - i, quad);
		out.append(quad, sizeof quad);
	}
	return out;
}

void stream_hash_start(struct stream_hash *s)
{
	s->state = XXH64_createState();
	if (s->state != nullptr && XXH64_reset(s->state, 0) != XXH_OK) {
		XXH64_freeState(s->state);
		s->state = nullptr;
	}
}

void stream_hash_add(struct stream_hash *s, const char *data, size_t n)
{
	if (s->state != nullptr)
		(void)XXH64_update(s->state, data, n);
}

uint64_t stream_hash_end(struct stream_hash *s)
{
	// Without a state the result is the hash of no bytes, whatever was added.
	if (s->state == nullptr)
		return XXH64(nullptr, 0, 0);
	const uint64_t hash = XXH64_digest(s->state);
	XXH64_freeState(s->state);
	s->state = nullptr;
	return hash;
}
