// SPDX-License-Identifier: ISC
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Takes a command line apart one option at a time with getopt_long, words a cause for an option it
// refuses, and writes text out in full. option_next is called until it returns -1, with the same
// option_reader, since that reader and getopt's global optind carry the place from call to call.
// On a refusal it clears the fault, fills in the word and then the cause; a word starting with
// "--" goes through long_fault, which searches the option table again to tell the mistakes apart.
constexpr size_t letters_max = 64;
constexpr size_t names_shown = 4;

void set_cause(struct option_fault *f, const char *reason)
{
	// f->word has to be filled in before this runs, as the cause quotes it in escaped form.
	char name[escaped_size];
	escape_name(f->word, name, sizeof name);
	(void)snprintf(f->cause, sizeof f->cause, "'%s': %s", name, reason);
}

// The long options that name starts (length bytes of it); an exact name
// is the one option it names, whatever else it starts.
size_t long_matches(const struct option *longs, const char *name, size_t length,
		    const struct option **found, size_t max)
{
	size_t n = 0;
	for (const struct option *o = longs; o->name != nullptr; o++) {
		if (strncmp(o->name, name, length) != 0)
			continue;
		if (o->name[length] == '\0') {
			found[0] = o;
			return 1;
		}
		// Counting goes on once found is full, so the result can exceed max and the caller must
		// bound its own walk over found.
		if (n < max)
			found[n] = o;
		n++;
	}
	return n;
}

void long_fault(const struct option *longs, const char *word, int c, struct option_fault *f)
{
	const char *equals = strchr(word, '=');
	const size_t length = equals != nullptr ? static_cast<size_t>(equals - word) : strlen(word);
	// A name too long for f->word is cut to leave room for the '\0'; the search below still uses
	// the full length.
	const size_t kept = length < sizeof f->word ? length : sizeof f->word - 1;
	memcpy(f->word, word, kept);
	f->word[kept] = '\0';
	if (c == ':') {
		f->option = optopt;
		set_cause(f, "needs a value");
		return;
	}
	const struct option *found[names_shown] = {};
	const size_t n = long_matches(longs, word + 2, length - 2, found, names_shown);
	// getopt_long had no trouble with a name that matches one option, so what it refused is the
	// "=value" after it.
	if (n == 1) {
		set_cause(f, "takes no value");
		return;
	}
	if (n == 0) {
		set_cause(f, "unknown option");
		return;
	}
	char reason[option_cause_size] = "ambiguous option (";
	size_t at = strlen(reason);
	for (size_t i = 0; i < n && i < names_shown; i++) {
		const int wrote = snprintf(reason + at, sizeof reason - at, "%s--%s",
					   i == 0 ? "" : ", ", found[i]->name);
		// A name that does not fit is dropped whole: at stays in front of it, and the closing
		// parenthesis is written over the partial text.
		if (wrote < 0 || static_cast<size_t>(wrote) >= sizeof reason - at)
			break;
		at += static_cast<size_t>(wrote);
	}
	(void)snprintf(reason + at, sizeof reason - at, "%s)", n > names_shown ? ", ..." : "");
	set_cause(f, reason);
}

} // namespace

int option_next(struct option_reader *r, int argc, char **argv, const char *letters,
		const struct option *longs, struct option_fault *f)
{
	// '+': no permuting, options end at the first operand; ':' a missing
	// value told apart from a wrong option.
	char shorts[letters_max + 3] = "+:";
	strncat(shorts, letters, letters_max);
	opterr = 0;
	const int at = optind;
	// optind stays put while getopt_long is inside a group: for "-nv" at index 1, n is letter 1
	// and v, with optind still 1, is letter 2.
	r->letter = at == r->at ? r->letter + 1 : 1;
	r->at = at;
	const int c = getopt_long(argc, argv, shorts, longs, nullptr);
	if (c != '?' && c != ':')
		return c;
	*f = {};
	// at was saved before the call because getopt_long may already have moved optind past the
	// refused word.
	const char *word = at < argc ? argv[at] : "";
	if (word[0] == '-' && word[1] == '-' && word[2] != '\0') {
		long_fault(longs, word, c, f);
		return c;
	}
	// A word that is wrong from its first letter is named whole: "-100"
	// is a negative number, not -1, -0 and -0.
	if (c == '?' && r->letter == 1) {
		(void)snprintf(f->word, sizeof f->word, "%s", word);
	} else {
		f->word[0] = '-';
		f->word[1] = static_cast<char>(optopt);
	}
	if (c == ':')
		f->option = optopt;
	set_cause(f, c == ':' ? "needs a value" : "unknown option");
	return c;
}

void usage_line(const char *program, const char *cause)
{
	char text[message_size];
	write_message(text,
		      snprintf(text, sizeof text, "%s: %s\nTry '%s --help' for more information.\n",
			       program, cause, program));
}

int output_write(const char *program, int fd, const char *text, size_t length)
{
	size_t at = 0;
	while (at < length) {
		const ssize_t n = write(fd, text + at, length - at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// A write that returns 0 sets no errno, so EIO stands in for the reason.
			const int error = n < 0 ? errno : EIO;
			char line[message_size];
			write_message(line, snprintf(line, sizeof line, "%s: write error: %s\n",
						     program, strerror(error)));
			// Reporting the failure may change errno, so the caller gets the write's own error
			// back.
			errno = error;
			return -1;
		}
		at += static_cast<size_t>(n);
	}
	return 0;
}
