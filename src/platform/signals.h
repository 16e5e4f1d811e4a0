// Interrupts taken by one thread: a program blocks SIGINT and SIGTERM before
// it starts any thread (threads inherit the mask), then waits for one in
// its main thread, so no handler ever runs inside a worker.
#pragma once

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it
// starts afterwards, so wait_for_interrupt can take them.
void block_interrupts();
// Returns the signal that arrived.
int wait_for_interrupt();

}  // namespace platform
