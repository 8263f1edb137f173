// Processes: starting a program from a command line written the Windows
// way, detached from the caller and watched until it is ready, finding the
// running program's own directory, and stopping it on a signal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pf {

// Splits a command line into words as Windows programs do: blanks and tabs
// separate words, double quotes group a word that holds blanks and are
// removed; backslashes are taken literally except in front of a double
// quote, where each pair gives one backslash and an odd one makes the quote
// a plain character.
std::vector<std::string> SplitCommandLine(const char *cmdline);

// How far a program started with a watch has come.
enum class StartNews {
    kNone,     // nothing yet: it runs and has not said it is ready
    kReady,    // it said it is ready
    kExited,   // it ended before it was ready, with the exit status given
    kSignaled, // it was ended by the signal given before it was ready
    kUnknown,  // the watch was lost; nothing more will be learned
};

// A started program's watch: a descriptor on which a watching process (the
// program's parent until it is ready or ends) reports once what became of
// it. The watch ends with StartWatchClose; it is of no use to a child of
// the caller (close-on-exec).
struct StartWatch {
    int fd = -1;
    int watcher = -1;
};

// Starts the program named by the first word of `cmdline` with the other
// words as its arguments, in a session of its own, with this process's
// environment and current directory and none of its descriptors beyond the
// standard three. The caller keeps nothing of it and never waits for it.
// Answers 0 once the program runs, else the system error code of the
// failure (ENOENT for a program that does not exist).
//
// With `watch`, the program also gets a pipe as descriptor 3, named in its
// environment as ZEIP_READY_FD, which it writes to once it is ready (see
// ReadyNoticeGive); a program that ends first is reported on the watch with
// its exit status. The watching process ends as soon as it has reported,
// or when the watch is closed.
int ProcessStartDetached(const char *cmdline, StartWatch *watch = nullptr);

// Waits up to `ms` for news on the watch; a report (anything but kNone)
// comes once, with the exit status or signal number in *value. After it,
// the call only pauses.
StartNews StartWatchWait(StartWatch &watch, uint32_t ms, int *value);

// Ends the watch; a watching process still waiting ends with it.
void StartWatchClose(StartWatch &watch);

// A signal's short name without its SIG prefix ("KILL"), or "?".
const char *SignalName(int sig);

// For a program started with a watch: takes the readiness descriptor named
// in the environment (and removes the name, so that nothing this program
// starts inherits it). Answers -1 when there is none. Call it before any
// thread starts.
int ReadyNoticeTake();

// Tells the starter that this program is ready, and closes the descriptor.
void ReadyNoticeGive(int fd);

// SIGTERM and SIGINT ask this program to stop: the handler only notes the
// signal and wakes StopSignalWait; the stop itself is the program's own.
bool StopSignalsCatch();

// Waits up to `ms` for a stop signal; true once one has come.
bool StopSignalWait(uint32_t ms);

// Points standard input, output and error at /dev/null, so that a program
// that has finished starting holds none of its starter's terminals or pipes.
void DetachStdio();

// The directory that holds this process's executable, without a trailing
// slash; empty when it cannot be told.
std::string ExeDir();

} // namespace pf
