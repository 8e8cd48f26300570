// SPDX-License-Identifier: ISC
// What the tests of --trace read of tests/fixtures/trace_fixture.cpp: the
// line a site's marker comment stands on, and the fixture's own count of
// the EINTR its calls returned.
#ifndef BRIVET_TESTS_TRACE_FIXTURE_H
#define BRIVET_TESTS_TRACE_FIXTURE_H

#include <fstream>
#include <string>

// The line of the fixture's source that holds marker ("site: careless"),
// from 1; 0 where none does.
inline int source_line(const std::string &marker)
{
	std::ifstream in(TRACE_FIXTURE_SOURCE);
	std::string line;
	for (int n = 1; std::getline(in, line); n++)
		if (line.find(marker) != std::string::npos)
			return n;
	return 0;
}

// The count the fixture printed ("eintr N"), or -1.
inline long own_count(const std::string &out)
{
	const size_t at = out.find("eintr ");
	return at == std::string::npos ? -1 : std::stol(out.substr(at + 6));
}

#endif
