// Data protection for the current Windows user (DPAPI): bytes sealed so that
// only this user on this machine can open them again. Both calls pass no
// description, no extra entropy and no prompt, and forbid any UI. On other
// systems there is no such service: both calls throw DpapiError, and
// dpapi_available() says false. Thread-safe.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// A protect or unprotect call the system refused; the text names the call.
class DpapiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool dpapi_available();
std::string dpapi_protect(std::string_view plain);
std::string dpapi_unprotect(std::string_view sealed);

}  // namespace platform
