// Runs a child process with its standard input fed from memory and its
// standard output and error collected, without deadlock and without SIGPIPE:
// both outputs are drained while the input is written (a child that fills a
// pipe before reading its input cannot stall either side), and the input is
// a socket written with MSG_NOSIGNAL, so a child that closes it early gives
// an error result, never a signal that ends the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace hal {

struct ChildOptions {
    // Program and arguments; argv[0] is the program (a path, or a name
    // searched in PATH when `searchPath`).
    std::vector<std::string> argv;
    bool searchPath = false;
    // "NAME=value" entries added to (or replacing those of) this process's
    // environment.
    std::vector<std::string> environment;
    std::string input;
    // When the input cannot be written completely: wait no longer than
    // `inputFailureWait` for the child to end, and when it has not, return
    // without its status and leave it to be reaped in the background (true);
    // or go on collecting its output and status however long it runs
    // (false). A child that ends in time has its output and status reported.
    bool stopOnInputFailure = false;
    std::chrono::milliseconds inputFailureWait{2000};
    // Bytes kept of each output; the rest is read and dropped.
    std::size_t outputLimit = std::size_t(1) << 20;
};

struct ChildResult {
    int launchError = 0;       // errno of a failed launch; nothing else is set then
    bool inputFailed = false;  // the input was not written completely
    int inputError = 0;        // its errno
    bool exited = false;       // exited normally (else killed by `signal`, or not waited for)
    int exitStatus = -1;
    int signal = 0;
    std::string output;
    std::string error;
};

ChildResult RunChild(const ChildOptions& options);

// `text` as one single-quoted /bin/sh word: every "'" becomes "'\''".
std::string ShellWord(const std::string& text);

}  // namespace hal
