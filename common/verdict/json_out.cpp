// SPDX-License-Identifier: ISC
// The pieces every JSON writer here puts its text with: the verdict's and
// the trace's fields. The C library alone, no heap.
#include "json_out.h"
#include "utf8.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Gathers JSON text in the fixed buffer of a json_out and hands it to the sink each time the
// buffer is full. The put functions all come down to json_put, which keeps the text in call order,
// and json_finish must come last to send what remains. The first error stays in the json_out and
// stops later writes.
constexpr size_t piece_size = 256;
constexpr unsigned char control_end = 0x20;
constexpr unsigned char delete_char = 0x7f;

} // namespace

void json_flush(struct json_out *o)
{
	if (o->error == 0 && o->length > 0)
		o->error = o->sink->write(o->sink->context, o->buffer, o->length);
	// Emptied after an error too, so json_put still has room and callers need not check each put.
	o->length = 0;
}

int json_finish(struct json_out *o)
{
	json_flush(o);
	if (o->error == 0)
		return 0;
	errno = o->error;
	return -1;
}

void json_put(struct json_out *o, const char *bytes, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (o->length == sizeof o->buffer)
			json_flush(o);
		o->buffer[o->length++] = bytes[i];
	}
}

void json_put_text(struct json_out *o, const char *text)
{
	json_put(o, text, strlen(text));
}

// A C variadic, for vsnprintf's checked formats.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void json_putf(struct json_out *o, const char *format, ...)
{
	char piece[piece_size];
	va_list args;
	va_start(args, format);
	const int n = vsnprintf(piece, sizeof piece, format, args);
	va_end(args);
	// vsnprintf returns the uncut length: for 300 only the 255 bytes that fit are put.
	if (n > 0)
		json_put(o, piece,
			 static_cast<size_t>(n) < sizeof piece ? static_cast<size_t>(n)
							       : sizeof piece - 1);
}

void json_put_string(struct json_out *o, const char *text)
{
	json_put(o, "\"", 1);
	const auto *p = reinterpret_cast<const unsigned char *>(text);
	const unsigned char *end = p + strlen(text);
	while (p < end) {
		uint32_t code = 0;
		const size_t n = utf8_decode(p, static_cast<size_t>(end - p), &code);
		if (n == 0) {
			// One bad byte gives one U+FFFD, and decoding resumes at the very next byte.
			json_put_text(o, "\xef\xbf\xbd"); // U+FFFD
			p++;
		} else if (*p == '"' || *p == '\\') {
			json_put(o, "\\", 1);
			json_put(o, reinterpret_cast<const char *>(p), 1);
			p++;
		} else if (*p < control_end || *p == delete_char) {
			json_putf(o, "\\u%04x", *p);
			p++;
		} else {
			json_put(o, reinterpret_cast<const char *>(p), n);
			p += n;
		}
	}
	json_put(o, "\"", 1);
}
