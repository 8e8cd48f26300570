// SPDX-License-Identifier: ISC
// Differential fuzzing of the argument rule: convert_number and
// usecs_accepted against a model that reads the text digit by digit, in
// decimal, at any length, without strtoul or wide arithmetic.
#include "signaller.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct outcome {
	uint32_t value;   // meaningful only without a range error
	bool range_error; // the magnitude exceeds 4294967295
	bool accepted;    // as an interval: no range error and 10 to 1000000
};

bool is_model_space(char c)
{
	const std::string space = " \t\n\v\f\r";
	return space.find(c) != std::string::npos;
}

outcome model(const std::string &text)
{
	size_t i = 0;
	while (i < text.size() && is_model_space(text[i]))
		i++;
	bool negative = false;
	if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
		negative = text[i] == '-';
		i++;
	}
	std::string digits;
	while (i < text.size() && text[i] >= '0' && text[i] <= '9')
		digits += text[i++];

	// The magnitude against 2^32 - 1, compared as decimal text: first by
	// the count of significant digits, then digit by digit.
	const size_t first = digits.find_first_not_of('0');
	const std::string significant = first == std::string::npos ? "" : digits.substr(first);
	const std::string largest = "4294967295";
	const bool range_error =
	    significant.size() > largest.size() ||
	    (significant.size() == largest.size() && significant.compare(largest) > 0);

	// Unsigned arithmetic wraps modulo 2^32, so this is exact at any length.
	uint32_t value = 0;
	for (const char d : digits)
		value = value * 10U + static_cast<uint32_t>(d - '0');
	if (negative)
		value = 0U - value;

	const bool accepted = !range_error && value >= 10U && value <= 1000000U;
	return {value, range_error, accepted};
}

std::string escaped(const std::string &text)
{
	std::string out;
	for (const char c : text) {
		const auto byte = static_cast<unsigned char>(c);
		if (byte >= 0x20 && byte < 0x7f && c != '\\') {
			out += c;
		} else {
			char hex[8];
			(void)snprintf(hex, sizeof hex, "\\x%02x", byte);
			out += hex;
		}
	}
	return out;
}

[[noreturn]] void mismatch(const std::string &text, const char *what, uint32_t value, int error,
			   const outcome &want)
{
	(void)fprintf(stderr,
		      "mismatch (%s) for \"%s\": got value %u errno %d; model: value %u "
		      "range error %d accepted %d\n",
		      what, escaped(text).c_str(), value, error, want.value, want.range_error,
		      want.accepted);
	abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// An argument ends at its first NUL; c_str() supplies the terminator.
	std::string text;
	for (size_t i = 0; i < size && data[i] != 0; i++)
		text += static_cast<char>(data[i]);
	const outcome want = model(text);

	// As the program calls it: errno cleared first, then judged.
	errno = 0;
	const uint32_t value = convert_number(text.c_str());
	const int error = errno;
	if (want.range_error ? error != ERANGE : error != 0)
		mismatch(text, "range error", value, error, want);
	if (!want.range_error && value != want.value)
		mismatch(text, "value", value, error, want);
	const bool accepted = error == 0 && usecs_accepted(value) != 0;
	if (accepted != want.accepted)
		mismatch(text, "accepted", value, error, want);

	// Without a range error, errno is left as the caller had it.
	errno = EINTR;
	const uint32_t again = convert_number(text.c_str());
	const int error_again = errno;
	if (error_again != (want.range_error ? ERANGE : EINTR))
		mismatch(text, "errno kept", again, error_again, want);
	if (!want.range_error && again != want.value)
		mismatch(text, "value with errno set", again, error_again, want);
	return 0;
}
