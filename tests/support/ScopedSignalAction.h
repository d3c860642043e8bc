// A signal's disposition replaced for the life of a scope, and the one the
// harnesses use most: SIGPIPE ignored, so that a child or reader gone early
// makes a failed test, not a killed test binary.
#pragma once

#include <signal.h>

namespace sayro::testing {

class ScopedSignalAction {
 public:
  // No SA_RESTART: a call blocked when the signal comes fails with EINTR.
  ScopedSignalAction(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_, &action, &previous_);
  }
  ~ScopedSignalAction() { ::sigaction(signal_, &previous_, nullptr); }
  ScopedSignalAction(const ScopedSignalAction&) = delete;
  ScopedSignalAction& operator=(const ScopedSignalAction&) = delete;

 private:
  int signal_;
  struct sigaction previous_ {};
};

class SigpipeIgnored : public ScopedSignalAction {
 public:
  SigpipeIgnored() : ScopedSignalAction(SIGPIPE, SIG_IGN) {}
};

}  // namespace sayro::testing
