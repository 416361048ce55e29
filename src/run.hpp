// run: the whole run, from the arguments to the exit status.
#pragma once

// Exit status of every failed run, and of the usage and version texts.
constexpr int FAIL_STATUS = 100;

// The run, given the arguments as bytes (on Windows always UTF-8); returns
// the exit status. Every way a run can end comes back here.
int run(int argc, char **argv);
