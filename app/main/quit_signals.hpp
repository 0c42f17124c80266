#pragma once
// SIGINT and SIGTERM end the window loop the way a closed window does, so
// the program's ending order runs: the handlers only write a byte into a
// pipe whose read end the UI loop watches.

namespace cirrolux::app {

// Installs the handlers (once per process) and returns the pipe's read end,
// which turns readable at the first signal; -1 when the pipe cannot be made.
int install_quit_signals();

}  // namespace cirrolux::app
