# SPDX-License-Identifier: ISC
# The programs brivet installs, for the CI checks of the builds, the install
# and the packages; each has its manual page, man/NAME.1. Sourced.
# shellcheck disable=SC2034 # read by the scripts that source this
programs=(brivet brivet-run brivet-hunt)
