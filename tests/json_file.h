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

#endif
