/*
 * Cuts the name to 15 bytes first, because pthread_setname_np refuses longer ones outright.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace platform {

void name_this_thread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace platform
