#include "platform/signer_fence.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#ifdef ZELEDGE_HAVE_SECCOMP
#include <seccomp.h>
#endif

namespace platform {

#ifdef ZELEDGE_HAVE_SECCOMP

namespace {

// Every way to reach the network, to open a file, or to change what the
// file system holds. Names the running kernel lacks are skipped.
constexpr const char* REFUSED_CALLS[] = {
    // network
    "socket", "socketpair",
    // any further open
    "open", "openat", "openat2", "creat", "open_by_handle_at", "name_to_handle_at",
    // creating, removing, renaming, linking
    "mkdir", "mkdirat", "mknod", "mknodat", "rmdir", "unlink", "unlinkat", "rename", "renameat", "renameat2", "link",
    "linkat", "symlink", "symlinkat",
    // truncating
    "truncate", "ftruncate", "fallocate",
    // modes and owners
    "chmod", "fchmod", "fchmodat", "chown", "fchown", "fchownat", "lchown", "utime", "utimes", "utimensat", "futimesat",
    // extended attributes
    "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr",
    // new programs and file systems
    "execve", "execveat", "mount", "umount2", "pivot_root", "chroot", "memfd_create",
    // ways around the filter: file operations queued to the kernel, other
    // processes' memory and descriptors
    "io_uring_setup", "io_uring_enter", "io_uring_register", "ptrace", "process_vm_readv", "process_vm_writev",
    "pidfd_getfd", "bpf"};

}  // namespace

bool signer_fence_available() {
  return true;
}

void install_signer_fence() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    throw std::runtime_error("no_new_privs refused");
  }
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    throw std::runtime_error("seccomp unavailable");
  }
  for (const char* name : REFUSED_CALLS) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) {
      continue;
    }
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0) != 0) {
      seccomp_release(ctx);
      throw std::runtime_error("seccomp rule refused");
    }
  }
  int rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) {
    throw std::runtime_error("seccomp filter refused");
  }
}

#else

bool signer_fence_available() {
  return false;
}

void install_signer_fence() {
  throw std::runtime_error("this build cannot fence");
}

#endif

void end_fenced_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

FenceProbe probe_fence(const std::string& write_path, const std::string& read_path, const std::string& rename_from,
                       const std::string& rename_to) {
  FenceProbe out;
  auto attempt = [](int rc) { return rc < 0 ? errno : 0; };
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  out.socket = attempt(s);
  if (s >= 0) {
    ::close(s);
  }
  int w = ::open(write_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  out.write_open = attempt(w);
  if (w >= 0) {
    ::close(w);
  }
  int r = ::open(read_path.c_str(), O_RDONLY | O_CLOEXEC);
  out.read_open = attempt(r);
  if (r >= 0) {
    ::close(r);
  }
  out.rename = attempt(std::rename(rename_from.c_str(), rename_to.c_str()));
  return out;
}

}  // namespace platform
