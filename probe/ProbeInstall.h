#pragma once

namespace tardigon {

// Registers the end-of-process hook, which posts what is pending when the process ends. The
// hook itself runs once.
void registerExitHook();

// Resets the interposers' handle table in a forked child.
void forgetHandlesAfterFork();

} // namespace tardigon
