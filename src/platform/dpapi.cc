/*
 * Seals and opens byte strings through the Windows data protection calls, with one helper handling
 * the buffers for both directions. Elsewhere the same functions are built to throw, so callers can
 * test dpapi_available first.
 */
#include "platform/dpapi.h"

#ifdef _WIN32
#include <dpapi.h>
#include <windows.h>
#endif

namespace platform {

#ifdef _WIN32

namespace {

constexpr DWORD UI_FORBIDDEN = 1;  // CRYPTPROTECT_UI_FORBIDDEN

// Copies the buffer Windows allocated into a string, then wipes and frees it. The wipe matters
// when opening, as that buffer holds the plain bytes; it must come before LocalFree, which gives
// up the memory.
std::string run(BOOL (*call)(DATA_BLOB*, DATA_BLOB*), std::string_view in, const char* what) {
  DATA_BLOB input{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB output{0, nullptr};
  if (!call(&input, &output)) {
    throw DpapiError(std::string(what) + " failed");
  }
  std::string out(reinterpret_cast<const char*>(output.pbData), output.cbData);
  SecureZeroMemory(output.pbData, output.cbData);
  LocalFree(output.pbData);
  return out;
}

BOOL protect(DATA_BLOB* in, DATA_BLOB* out) {
  return CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, UI_FORBIDDEN, out);
}

BOOL unprotect(DATA_BLOB* in, DATA_BLOB* out) {
  return CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, UI_FORBIDDEN, out);
}

}  // namespace

bool dpapi_available() {
  return true;
}

std::string dpapi_protect(std::string_view plain) {
  return run(protect, plain, "CryptProtectData");
}

std::string dpapi_unprotect(std::string_view sealed) {
  return run(unprotect, sealed, "CryptUnprotectData");
}

#else

bool dpapi_available() {
  return false;
}

std::string dpapi_protect(std::string_view) {
  throw DpapiError("CryptProtectData is not available on this system");
}

std::string dpapi_unprotect(std::string_view) {
  throw DpapiError("CryptUnprotectData is not available on this system");
}

#endif

}  // namespace platform
