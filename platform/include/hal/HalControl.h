// The audio server's control channel: how a helper process, such as the
// administrator-script tool, asks the in-process audio server to restart
// (the stand-in's equivalent of killing the system audio server and having
// it started again). See platform/CONTROL.md for the protocol.
//
// The channel is a Unix stream socket named "control" in a folder that only
// this process's user can enter (mode 0700, made fresh for each start).
// Connections are served only when the peer runs as the same user or as
// root. It lives in the process, independent of the server: a restart it
// performs does not close it.
#pragma once

#include <string>

#include "hal/HalBase.h"

// Opens the channel (nothing when it is already open). 'what' when the
// folder or the socket cannot be made.
HalStatus HalControlStart(void);
// Closes the channel, removes its socket and folder; waits for a request in
// progress to finish. Nothing when it is not open. Also run at exit.
void HalControlStop(void);
// Path of the socket, "" when the channel is not open.
std::string HalControlSocketPath(void);
// Requests served so far in this process (every accepted "restart" line,
// whatever the restart's result).
unsigned long HalControlRestartRequests(void);
