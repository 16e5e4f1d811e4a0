/*
 * Asks uname for the system and machine names and the C library for the local date.
 */
#include "platform/host.h"

#include <sys/utsname.h>

#include <ctime>

namespace platform {

std::string host_system() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    return {};
  }
  return names.sysname;
}

std::string host_machine() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    return {};
  }
  return names.machine;
}

CivilDate local_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) {
    ::gmtime_r(&now, &local);
  }
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 mean January 2024.
  return CivilDate{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)};
}

}  // namespace platform
