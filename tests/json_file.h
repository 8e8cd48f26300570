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

// Runs each with --json FILE in dir, all at once by one bound, as run_all:
// the outcomes, and in *verdicts what each wrote (discarded where none
// was). --json keeps brivet-run the command's parent, so the run is in
// the sibling form whatever the options.
inline std::vector<outcome> run_judged(const std::vector<argv_list> &runs, const temp_dir &dir,
				       std::vector<nlohmann::json> *verdicts, int timeout_ms = 8000)
{
	std::vector<argv_list> judged;
	for (size_t i = 0; i < runs.size(); i++)
		judged.push_back(argv_list{"--json", dir.path + "/" + std::to_string(i) + ".json"} +
				 runs[i]);
	std::vector<outcome> outcomes = run_all(judged, timeout_ms);
	verdicts->clear();
	for (size_t i = 0; i < runs.size(); i++)
		verdicts->push_back(json_file(dir.path + "/" + std::to_string(i) + ".json"));
	return outcomes;
}
#endif

#endif
