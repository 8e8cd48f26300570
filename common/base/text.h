// SPDX-License-Identifier: ISC
// Messages: built whole without stdio, the heap or the locale, so that
// they may be built between fork and exec and in the signalling child,
// and written with one write(2).
#ifndef BRIVET_TEXT_H
#define BRIVET_TEXT_H

#include <cstddef>
#include <cstdint>

// Each message is built whole, then written with one write(2), so that it
// never interleaves with the command's output. Names in it are escaped and
// cut at name_max bytes, so that the line always ends.
constexpr size_t message_size = 8192;
constexpr size_t name_max = 512;
void write_message(const char *text, int length);

// text as it may stand in a message: control and non-printing bytes, and
// backslashes, written as C escapes (\n, \t, \\, \xHH), valid UTF-8 kept,
// and cut after name_max bytes of text with "...". Always ends in '\0'.
void escape_name(const char *text, char *out, size_t size);
constexpr size_t escaped_size = name_max * 4 + sizeof "...";

// The command in a message: as given, quoted and escaped, and, where the
// program running now has another name (a shell that executed a program,
// env that executed python), that name too: 'bash' (now 'sleep').
void command_shown(const char *given, const char *running, char *out, size_t size);
constexpr size_t shown_size = 2 * escaped_size + sizeof "'' (now '')";

// Writes "brivet-run: 'what': " and the error's text as one line.
void write_failure(const char *what, int error);
// The same with another program's name: "program: 'what': text".
void write_program_failure(const char *program, const char *what, int error);

// Text built in a fixed buffer without stdio, the heap or the locale, so
// that it may be built between fork and exec: pieces appended and cut at
// the buffer's end (cut set), the text always ended with '\0'.
struct message_text {
	char *data;
	size_t size;
	size_t length;
	int cut;
};
void message_start(struct message_text *t, char *data, size_t size);
void message_add(struct message_text *t, const char *piece);
void message_add_number(struct message_text *t, int64_t number);
// printf's forms that the lines use (%s, %d, %u, %lld, %llu, %zu, a zero
// padded width, %%), without the C library's formatter: the signalling
// child writes these lines, where only async-signal-safe calls are made.
// The attribute keeps the compiler checking each call's arguments. A form
// the lines do not use ends the text there.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 2, 3))) void message_format(struct message_text *t,
							  const char *format, ...);

// strerror's text for error, as in the C locale, from the C library's own
// table (no locale to load); "Unknown error N", built in buffer, for an
// errno it does not know.
const char *error_text(int error, char *buffer, size_t size);

#endif
