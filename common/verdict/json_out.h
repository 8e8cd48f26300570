// SPDX-License-Identifier: ISC
// Text put together for a JSON writer, in a buffer handed to a json_sink
// in pieces; the first error stops it. The C library alone, no heap.
#ifndef BRIVET_JSON_OUT_H
#define BRIVET_JSON_OUT_H

#include "json.h"

#include <cstddef>

constexpr size_t json_out_size = 4096;

struct json_out {
	const struct json_sink *sink;
	int error;
	size_t length;
	char buffer[json_out_size];
};

// Hands what is gathered to the sink.
void json_flush(struct json_out *o);
// The end of the writing: what is left flushed; 0, or -1 with the first
// error in errno.
int json_finish(struct json_out *o);

void json_put(struct json_out *o, const char *bytes, size_t n);
void json_put_text(struct json_out *o, const char *text);
// printf's formats, checked by the compiler.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 2, 3))) void json_putf(struct json_out *o, const char *format, ...);
// A JSON string, quoted and escaped; bytes that are not UTF-8 as U+FFFD.
void json_put_string(struct json_out *o, const char *text);

#endif
