// How the agent ends: whatever ends it, the children go first. Quit and the termination
// signals kill the children's process groups here; for SIGKILL, which no handler sees, each
// layer's Child ties the child to the agent's life itself.
#pragma once

namespace vantorel::Shutdown {

// Handles SIGINT (Ctrl+C), SIGTERM and SIGHUP (the console's terminal closed), each unless it
// was ignored at start (as under nohup): the children's groups are killed, then the agent ends
// by the same signal, as it would have without the handler.
void handleSignals();

// Kills the children's groups and ends the process at once with status 0: open connections
// and pending work are not waited for.
[[noreturn]] void quit();

}  // namespace vantorel::Shutdown
