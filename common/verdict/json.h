// SPDX-License-Identifier: ISC
// brivet-run --json: the verdict as one JSON object.
#ifndef BRIVET_JSON_H
#define BRIVET_JSON_H

#include "verdict.h"

#include <cstddef>

// --json: the verdict as one JSON object (brivet-run(1) documents each
// field), to fd. have: whether the child's account came; status: the
// command's wait status; with -a, the processes' reports that followed
// the verdict. 0, or -1 with errno set.
constexpr int json_format_version = 1;
int verdict_json(int fd, const struct run_request *r, const struct verdict *v, int have, int status,
		 const struct process_report *reports, size_t processes);

#endif
