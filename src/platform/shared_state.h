// One holder for state that many threads read and one occasionally replaces
// (the desktop's profile, its running services). The state itself is
// immutable: a reader takes the current version and keeps using it, whole
// and unchanged, for as long as it holds it, even while a writer installs
// the next one; the old version is freed when its last reader lets go.
// Writers are serialised, so an update built from the current version never
// loses a concurrent one.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace platform {

template <typename T>
class SharedState {
 public:
  using Ptr = std::shared_ptr<const T>;

  explicit SharedState(Ptr initial = nullptr) : current_(std::move(initial)) {}
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // The current version (null when none was ever set).
  Ptr load() const {
    std::lock_guard<std::mutex> lock(read_mu_);
    return current_;
  }

  // Installs next; returns the version it replaced.
  Ptr exchange(Ptr next) {
    std::lock_guard<std::mutex> write(write_mu_);
    return swap_in(std::move(next));
  }
  void store(Ptr next) { exchange(std::move(next)); }

  // Installs make(current), where current is the version being replaced
  // (possibly null); no other writer runs in between. A throwing make
  // leaves the current version in place. Returns the new version.
  template <typename Make>
  Ptr update(Make&& make) {
    std::lock_guard<std::mutex> write(write_mu_);
    Ptr next = std::forward<Make>(make)(load());
    swap_in(next);
    return next;
  }

 private:
  Ptr swap_in(Ptr next) {
    std::lock_guard<std::mutex> lock(read_mu_);
    std::swap(current_, next);
    return next;  // the old version, released outside the readers' lock
  }

  // Readers hold read_mu_ only to copy the pointer; a writer holds write_mu_
  // while it builds the next version, so readers never wait for that.
  mutable std::mutex read_mu_;
  std::mutex write_mu_;
  Ptr current_;
};

}  // namespace platform
