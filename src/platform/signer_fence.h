// The fence a signing child puts around itself before it reads its key: a
// seccomp filter that refuses, with EPERM, every socket, every further open
// of any file, every call that creates, removes, renames, truncates or links
// a file or directory or changes its mode or attributes, and the ways around
// such a filter (io_uring, ptrace, other processes' memory and descriptors,
// new programs). Reads and writes of descriptors already open (the key
// file, the standard streams) and the clock stay allowed. Once installed it
// holds for the rest of the process. Builds without libseccomp cannot fence.
#pragma once

#include <string>

namespace platform {

// Whether this build can install the fence.
bool signer_fence_available();

// Installs the fence for the calling process (no_new_privs, then the
// filter). Throws std::runtime_error when it cannot be installed.
void install_signer_fence();

// Ends the calling process at once with code, after flushing the standard
// streams: no exit handler runs (a fenced process has nothing to clean up,
// and handlers that open files would fail there).
[[noreturn]] void end_fenced_process(int code);

// What the fence leaves a fenced process able to do, each attempt's errno
// (0 when the call succeeded). For tests of the fence itself.
struct FenceProbe {
  int socket = 0;
  int write_open = 0;
  int read_open = 0;
  int rename = 0;
};
FenceProbe probe_fence(const std::string& write_path, const std::string& read_path, const std::string& rename_from,
                       const std::string& rename_to);

}  // namespace platform
