/*
 * Blocks SIGINT and SIGTERM and later collects one with sigwait; both steps share one set, so what
 * is waited for is what was blocked.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

namespace platform {
namespace {

sigset_t interrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_interrupts() {
  sigset_t set = interrupts();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_interrupt() {
  sigset_t set = interrupts();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace platform
