// SPDX-License-Identifier: ISC
// The verdict a run wrote with --json, for the tests that are about its
// counts and kinds rather than its wording.
#ifndef BRIVET_TESTS_JSON_FILE_H
#define BRIVET_TESTS_JSON_FILE_H

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

// The document in the file at path; a discarded value (is_discarded())
// where the file is missing or does not parse.
inline nlohmann::json json_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return nlohmann::json::parse(text.str(), nullptr, false);
}

#ifdef RUNNER_PATH
#include "harness.h"

#include <vector>

// A run as given, for what it writes, and its twin with --json, for the
// verdict's counts and kinds. --json keeps brivet-run the command's
// parent, so the twin is the sibling form whatever the options.
struct twin {
	outcome plain;
	outcome json_run;
	nlohmann::json verdict; // discarded where none was written
};

// Every run and its twin, all at once, by one bound, as run_all.
inline std::vector<twin> run_twins(const std::vector<argv_list> &runs, int timeout_ms)
{
	temp_dir dir;
	std::vector<argv_list> all = runs;
	for (size_t i = 0; i < runs.size(); i++)
		all.push_back(argv_list{"--json", dir.path + "/" + std::to_string(i) + ".json"} +
			      runs[i]);
	const std::vector<outcome> outcomes = run_all(all, timeout_ms);
	std::vector<twin> twins(runs.size());
	for (size_t i = 0; i < runs.size(); i++) {
		twins[i].plain = outcomes[i];
		twins[i].json_run = outcomes[runs.size() + i];
		twins[i].verdict = json_file(dir.path + "/" + std::to_string(i) + ".json");
	}
	return twins;
}
#endif

#endif
