#pragma once
// Alternate signal stacks: a fatal signal raised by a stack overflow can only run its handler
// (the panic hook) on a stack of its own, and such a stack belongs to one thread. Every thread the
// program starts for work (tasks, server connections) calls this first.

namespace velk::util {

// Gives the calling thread an alternate signal stack of at least 64 KiB, once; it is released
// when the thread ends. Failures (no memory) leave the thread as it was.
void ensure_signal_stack();

}  // namespace velk::util
