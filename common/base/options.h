// SPDX-License-Identifier: ISC
// The command line as brivet-run and brivet-hunt both read it: getopt_long
// with options that end at the first operand, every wrong option named in
// one line of the program's own, and writes to standard output checked.
#ifndef BRIVET_OPTIONS_H
#define BRIVET_OPTIONS_H

#include "text.h"

#include <cstddef>
#include <getopt.h>

constexpr size_t option_cause_size = escaped_size + 128;

// The option that was wrong.
struct option_fault {
	int option;                    // its value, where a value was missing; else 0
	char word[name_max + 1];       // as typed, without "=value": "-x", "--jsn"
	char cause[option_cause_size]; // "'-x': unknown option"
};

// The reader's place within a group of letters ("-nv").
struct option_reader {
	int at = 0;
	int letter = 0;
};

// The next option in argv, read by getopt_long from optind on with the
// option letters (':' after one that takes a value) and longs. Options
// end at the first operand or after "--", so that a command's own are
// never taken; a long option may be abbreviated to any prefix that names
// it alone, and its value given as "--opt=value" or "--opt value".
// Returns the option's value, or -1 after the last (optind is then the
// first operand); '?' for a wrong option, ':' for a value missing, with
// *f saying which.
int option_next(struct option_reader *r, int argc, char **argv, const char *letters,
		const struct option *longs, struct option_fault *f);

// A wrong command line: "PROGRAM: CAUSE" and the line that points to
// --help, in one write to standard error.
void usage_line(const char *program, const char *cause);

// Writes text whole to fd, a program's output or report; where it cannot,
// "PROGRAM: write error: REASON" on standard error, and -1.
int output_write(const char *program, int fd, const char *text, size_t length);

#endif
