// The machine this program runs on, as its operating system reports it:
// the system's name and the processor architecture (uname), and today's
// date in the local time zone. Thread-safe.
#pragma once

#include <string>

namespace platform {

// "Linux", "Darwin", "Windows", ...; empty when the system does not say.
std::string host_system();
// "x86_64", "aarch64", "arm64", ...; empty when the system does not say.
std::string host_machine();

struct CivilDate {
  int year = 1;
  unsigned month = 1;
  unsigned day = 1;
};
// Today's calendar date in the local time zone.
CivilDate local_today();

}  // namespace platform
