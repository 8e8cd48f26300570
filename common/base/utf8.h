// SPDX-License-Identifier: ISC
// Bytes as text, for the messages, brivet-run's JSON and brivet-hunt's:
// the UTF-8 walk, and base64 for bytes JSON cannot carry. The C library
// alone, no heap.
#ifndef BRIVET_UTF8_H
#define BRIVET_UTF8_H

#include <cstddef>
#include <cstdint>

// The length of the valid UTF-8 sequence at bytes, of the n there (1 for
// ASCII), with its code point in *code; 0 where none starts there: a stray
// or cut-short sequence, an overlong form, a surrogate, or past U+10FFFF.
size_t utf8_decode(const unsigned char *bytes, size_t n, uint32_t *code);

// 1 when the n bytes are UTF-8 throughout.
int utf8_valid(const char *bytes, size_t n);

// The first U+0080 to U+009F, C1 controls, which terminals act on.
constexpr uint32_t c1_first = 0x80;
constexpr uint32_t c1_last = 0x9f;

// Four base64 digits for the next bytes, n of them left (from 1; only
// three are taken), '=' past the end.
void base64_quad(const unsigned char *bytes, size_t n, char quad[4]);

#endif
