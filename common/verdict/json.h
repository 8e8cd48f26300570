// SPDX-License-Identifier: ISC
// brivet-run --json: the verdict as one JSON object.
#ifndef BRIVET_JSON_H
#define BRIVET_JSON_H

#include "verdict.h"

#include <cstddef>

// The JSON documents' format, the "format" field of brivet-run --json and
// of brivet-hunt --json alike, and of the verdict each run of a hunt
// embeds; man/brivet-run.schema.json and man/brivet-hunt.schema.json
// describe it. Raised once for any change an old reader would misread.
constexpr int json_format = 3;

// Where a JSON writer puts its text, piece by piece: write returns 0, or
// an errno that ends the writing.
struct json_sink {
	int (*write)(void *context, const char *bytes, size_t n);
	void *context;
};

// The verdict as one JSON object (brivet-run(1) documents each field), the
// one writer of it: brivet-run --json's file, and each run of brivet-hunt
// --json. have: whether the child's account came; status: the command's
// wait status, or -1 where its end was not seen (null); with -a, the
// processes' reports that followed the verdict; trace_fields: --trace's
// fields, from trace_json_fields, or nullptr. 0, or -1 with errno set.
int verdict_json_write(const struct json_sink *sink, const struct run_request *r,
		       const struct verdict *v, int have, int status,
		       const struct process_report *reports, size_t processes,
		       const char *trace_fields);
// The same, to fd.
int verdict_json(int fd, const struct run_request *r, const struct verdict *v, int have, int status,
		 const struct process_report *reports, size_t processes, const char *trace_fields);
// The verdict's status field alone, from a wait status (-1: null), for a
// run that has no verdict: brivet-hunt's baseline.
int status_json_write(const struct json_sink *sink, int status);

#endif
