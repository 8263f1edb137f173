// Processes: starting a program from a command line written the Windows
// way, detached from the caller, and finding the running program's own
// directory.
#pragma once

#include <string>
#include <vector>

namespace pf {

// Splits a command line into words as Windows programs do: blanks and tabs
// separate words, double quotes group a word that holds blanks and are
// removed; backslashes are taken literally except in front of a double
// quote, where each pair gives one backslash and an odd one makes the quote
// a plain character.
std::vector<std::string> SplitCommandLine(const char *cmdline);

// Starts the program named by the first word of `cmdline` with the other
// words as its arguments, in a session of its own, with this process's
// environment and current directory and none of its descriptors beyond the
// standard three. The caller keeps nothing of it and never waits for it.
// Answers 0 once the program runs, else the system error code of the
// failure (ENOENT for a program that does not exist).
int ProcessStartDetached(const char *cmdline);

// Points standard input, output and error at /dev/null, so that a program
// that has finished starting holds none of its starter's terminals or pipes.
void DetachStdio();

// The directory that holds this process's executable, without a trailing
// slash; empty when it cannot be told.
std::string ExeDir();

} // namespace pf
