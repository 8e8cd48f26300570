// SPDX-License-Identifier: ISC
#include "text.h"
#include "proc.h"
#include "utf8.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace {

// Builds message lines in fixed buffers that the callers own, and writes them to standard error
// with a single write(2) each. A message_text holds the place reached in its buffer: message_start
// must come first, then message_add, message_add_number and message_format append at length and
// leave a '\0' after the text. What does not fit is dropped and cut is set, so callers need no
// check between pieces. Names pass through escape_name into a buffer of their own before they are
// added.
constexpr unsigned char printable_first = 0x20;
constexpr unsigned char printable_end = 0x7f;
constexpr unsigned char ascii_end = 0x80;
// C1 controls, U+0080 to U+009F, are escaped as bytes.
constexpr uint32_t c1_end = c1_last + 1;

} // namespace

void write_message(const char *text, int length)
{
	if (length <= 0)
		return;
	// A length past the buffer, such as snprintf returns for text it had to cut, is brought down
	// to message_size - 1, the most text such a buffer can hold.
	const auto n = static_cast<size_t>(length) < message_size ? static_cast<size_t>(length)
								  : message_size - 1;
	(void)!write(STDERR_FILENO, text, n);
}

void escape_name(const char *text, char *out, size_t size)
{
	if (size == 0)
		return;
	const auto *p = reinterpret_cast<const unsigned char *>(text);
	// Nothing past name_max bytes is decoded. A UTF-8 sequence split at that point no longer
	// decodes, and its bytes come out as \xHH.
	const unsigned char *end = p + strnlen(text, name_max);
	size_t n = 0;
	// Room for the longest escape, "...", and the '\0'.
	while (p < end && n + sizeof "\\xff..." <= size) {
		uint32_t code = 0;
		// ASCII skips the decoder, and length 0 sends the byte on to the escapes below. U+0085,
		// the bytes c2 85, decodes to less than c1_end and is written as \xc2\x85: the first byte
		// on this turn, the second as a stray one on the next.
		const size_t length =
		    *p >= ascii_end ? utf8_decode(p, static_cast<size_t>(end - p), &code) : 0;
		if (length > 0 && code >= c1_end) {
			memcpy(out + n, p, length);
			n += length;
			p += length;
			continue;
		}
		const unsigned char c = *p++;
		if (c == '\\') {
			memcpy(out + n, "\\\\", 2);
			n += 2;
		} else if (c == '\n' || c == '\t') {
			out[n++] = '\\';
			out[n++] = c == '\n' ? 'n' : 't';
		} else if (c < printable_first || c >= printable_end) {
			constexpr char digits[] = "0123456789abcdef";
			constexpr unsigned nibble = 4;
			constexpr unsigned low = 0xf;
			out[n++] = '\\';
			out[n++] = 'x';
			out[n++] = digits[c >> nibble];
			out[n++] = digits[c & low];
		} else {
			out[n++] = static_cast<char>(c);
		}
	}
	// Either out ran full or text goes on past name_max. With a buffer of escaped_size, 512
	// escapes of 4 bytes take 2048, which leaves exactly the 4 bytes for "..." and the '\0'.
	if (p < end || text[end - reinterpret_cast<const unsigned char *>(text)] != '\0') {
		memcpy(out + n, "...", 3);
		n += 3;
	}
	out[n] = '\0';
}

void command_shown(const char *given, const char *running, char *out, size_t size)
{
	char escaped[escaped_size];
	escape_name(given, escaped, sizeof escaped);
	// The last part of the given path is what is compared, so /bin/sleep agrees with sleep. Where
	// running is empty there is nothing to compare, and the given name stands alone.
	const char *slash = strrchr(given, '/');
	const char *base = slash != nullptr ? slash + 1 : given;
	struct message_text t {};
	message_start(&t, out, size);
	message_add(&t, "'");
	message_add(&t, escaped);
	message_add(&t, "'");
	// The kernel keeps 15 bytes of the name.
	if (*running == '\0' || strncmp(base, running, comm_size - 1) == 0)
		return;
	char now[escaped_size];
	escape_name(running, now, sizeof now);
	message_add(&t, " (now '");
	message_add(&t, now);
	message_add(&t, "')");
}

void message_start(struct message_text *t, char *data, size_t size)
{
	*t = {data, size, 0, 0};
	if (size > 0)
		data[0] = '\0';
}

void message_add(struct message_text *t, const char *piece)
{
	const size_t n = strlen(piece);
	// One byte is kept for the '\0': with size 8 and length 5 room is 2, so "abc" adds "ab" and
	// sets cut. An earlier cut stays set, as the flag is only or-ed.
	const size_t room = t->size > t->length ? t->size - t->length - 1 : 0;
	const size_t taken = n < room ? n : room;
	if (taken > 0)
		memcpy(t->data + t->length, piece, taken);
	t->length += taken;
	t->cut |= taken < n;
	if (t->size > 0)
		t->data[t->length] = '\0';
}

void message_add_number(struct message_text *t, int64_t number)
{
	constexpr int decimal = 10;
	char digits[sizeof "-9223372036854775808"];
	char *at = digits + sizeof digits - 1;
	*at = '\0';
	// In the negative range, which holds the least int64_t too.
	int64_t rest = number < 0 ? number : -number;
	// The remainder of a negative number is zero or negative, so it is subtracted from '0': -42
	// gives '2', then '4', then the sign in front. The loop runs once even for 0, which gives "0".
	do {
		*--at = static_cast<char>('0' - rest % decimal);
		rest /= decimal;
	} while (rest != 0);
	if (number < 0)
		*--at = '-';
	message_add(t, at);
}

// The result may point to the C library's text or to buffer, so callers must use what is returned:
// buffer is left untouched for a known errno.
const char *error_text(int error, char *buffer, size_t size)
{
	const char *text = strerrordesc_np(error);
	if (text != nullptr)
		return text;
	struct message_text t {};
	message_start(&t, buffer, size);
	message_add(&t, "Unknown error ");
	message_add_number(&t, error);
	return buffer;
}

void write_program_failure(const char *program, const char *what, int error)
{
	char name[escaped_size];
	escape_name(what, name, sizeof name);
	// Sized for the least int, the longest number error_text can add.
	char unknown[sizeof "Unknown error -2147483648"];
	char line[message_size];
	struct message_text t {};
	message_start(&t, line, sizeof line);
	for (const char *piece : {program, ": '", static_cast<const char *>(name),
				  "': ", error_text(error, unknown, sizeof unknown), "\n"})
		message_add(&t, piece);
	write_message(line, static_cast<int>(t.length));
}

void write_failure(const char *what, int error)
{
	write_program_failure("brivet-run", what, error);
}

namespace {

// One character into the line, while there is room for it and the end.
void put(struct message_text *t, char c)
{
	// No '\0' is written here: message_format adds it once at its end, in the byte this test keeps
	// free.
	if (t->length + 1 < t->size)
		t->data[t->length++] = c;
	else
		t->cut = 1;
}

// An unsigned number in decimal, at least width digits, zeros in front.
void put_unsigned(struct message_text *t, unsigned long long n, int width)
{
	constexpr unsigned decimal = 10;
	char digits[sizeof "18446744073709551615"];
	int count = 0;
	do {
		digits[count++] = static_cast<char>('0' + n % decimal);
		n /= decimal;
	} while (n != 0);
	// digits holds the number backwards, so the zeros go out first and the digits are then read
	// from the top: 7 at width 3 gives "007". A number longer than width is written whole.
	for (int i = count; i < width; i++)
		put(t, '0');
	while (count > 0)
		put(t, digits[--count]);
}

void put_signed(struct message_text *t, long long n, int width)
{
	if (n < 0) {
		put(t, '-');
		// In unsigned arithmetic, which holds the least long long too.
		put_unsigned(t, 0ULL - static_cast<unsigned long long>(n), width);
		return;
	}
	put_unsigned(t, static_cast<unsigned long long>(n), width);
}

// One conversion of a format: its zero-padded width, its length (0, l,
// ll, or z) and its letter.
struct form {
	int width;
	int longs;
	bool size;
	char letter;
};

// The conversion that *f starts just after its '%'; *f is left on its
// letter.
struct form read_form(const char **f)
{
	constexpr int decimal = 10;
	struct form c {};
	for (; **f >= '0' && **f <= '9'; (*f)++)
		c.width = c.width * decimal + (**f - '0');
	for (; **f == 'l'; (*f)++)
		c.longs++;
	if (**f == 'z') {
		c.size = true;
		(*f)++;
	}
	c.letter = **f;
	return c;
}

// One argument by its conversion; 0 for a form the lines do not use.
int put_form(struct message_text *t, const struct form &c, va_list *args)
{
	// args comes by pointer so that what va_arg takes here stays taken when message_format reaches
	// the next conversion.
	switch (c.letter) {
	case '%':
		put(t, '%');
		return 1;
	case 's':
		for (const char *s = va_arg(*args, const char *); *s != '\0'; s++)
			put(t, *s);
		return 1;
	case 'd': {
		// va_arg must name the type the caller passed, or this and the later arguments are
		// misread; longs chooses it.
		const long long n = c.longs >= 2   ? va_arg(*args, long long)
				    : c.longs == 1 ? va_arg(*args, long)
						   : va_arg(*args, int);
		put_signed(t, n, c.width);
		return 1;
	}
	case 'u': {
		const unsigned long long n = c.size         ? va_arg(*args, size_t)
					     : c.longs >= 2 ? va_arg(*args, unsigned long long)
					     : c.longs == 1 ? va_arg(*args, unsigned long)
							    : va_arg(*args, unsigned);
		put_unsigned(t, n, c.width);
		return 1;
	}
	default:
		return 0;
	}
}

} // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp)
void message_format(struct message_text *t, const char *format, ...)
{
	if (t->size == 0)
		return;
	va_list args;
	va_start(args, format);
	for (const char *f = format; *f != '\0'; f++) {
		if (*f != '%') {
			put(t, *f);
			continue;
		}
		f++;
		// read_form leaves f on the letter, and the loop's f++ steps past it. A '%' that ends the
		// format gives the letter '\0', which put_form refuses, so the loop stops before f passes
		// the end.
		if (put_form(t, read_form(&f), &args) == 0)
			break;
	}
	va_end(args);
	t->data[t->length] = '\0';
}
