// What every program of the project does with its command line before its own
// options: --help (or -h) prints the usage on standard output, --version prints
// "PROGRAM VERSION", and a bad command line ends with a message on standard
// error and exit status 2.
//
// Threads: plain functions, called from main.
#pragma once

#include <cstdint>
#include <string>

namespace veq::cli {

constexpr int kExitUsage = 2;  // a bad flag or argument

// Looks for --help, -h and --version among the arguments, up to a lone "--".
// When one is there, prints the usage or the version on standard output,
// stores the exit status (0, or 1 when standard output cannot be written) in
// `status` and returns true; the program then ends with that status.
bool HandleInfoFlags(int argc, const char* const* argv, const char* program, const char* usage,
                     int* status);

// Prints "PROGRAM: MESSAGE" and the usage on standard error; returns kExitUsage.
int UsageError(const char* program, const std::string& message, const char* usage);

// A port number from 0 to 65535, all of `text` decimal digits. False otherwise.
bool ParsePort(const std::string& text, uint16_t* port);

#ifndef _WIN32
// Makes SIGINT and SIGTERM write a byte to a pipe and ignores SIGPIPE, so that
// a program's poll loop sees a stop as a readable descriptor. The pipe's read
// end, or -1 when no pipe could be made.
int StopSignalDescriptor();
#endif

}  // namespace veq::cli
