#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The benchmark in its short mode (about a second): it proves only that it
# still builds, runs and prints its table. It asserts no speed.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --build build -j2 --target brivet_bench
build/bench/brivet_bench --short --csv build/bench-short.csv
