#pragma once

namespace tardigon {

// Registers the end-of-process hook (again). atexit handlers run in reverse order, so calling
// this after libcurl and its TLS library registered their own clean-up lets the final reports
// go out before those run. The hook itself runs once.
void registerExitHook();

// Resets the interposers' handle table in a forked child.
void forgetHandlesAfterFork();

} // namespace tardigon
