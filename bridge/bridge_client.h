// The bridge client library's exports, as the QM host calls them. Every
// text is zero-terminated; `res` receives a message text and must have room
// for the longest message together with the server's command line.
#pragma once

#include <cstdint>

extern "C" {

// Opens this process's access to the server of instance nm.
void ZeipInit(const char *nm, char *res);
// Closes it again.
void ZeipTerm(char *res);
// Starts the server for instance nm with the command line ExePath (program
// path first, then the instance name unless it is "DEVIV"), unless it runs.
void ZeipStart(const char *nm, const char *ExePath, char *res);
// Asks the server of instance nm to stop.
void ZeipStop(const char *nm, char *res);
// Sends the hex-word command text p to the server of instance nm; the
// answer comes back in p. Answers 0.
int32_t ZeipCall(const char *nm, char *p);

} // extern "C"
