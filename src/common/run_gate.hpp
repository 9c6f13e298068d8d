// One pass at a time of a job that many callers ask for and one pass
// serves (a delivery, a save), with at most one more pass owed behind it.
//
//   if (gate.ask()) start the run;   // else the run under way goes once more
//   ... the run: while (gate.again()) one pass;
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <mutex>

namespace ax {

class RunGate {
 public:
  // True: nothing runs, the caller starts the run. False: a run is under
  // way and makes one more pass after its current one.
  bool ask() {
    std::lock_guard lock(mu_);
    wanted_ = true;
    if (running_) return false;
    running_ = true;
    return true;
  }
  // Said by the run before each pass, the first one included: true when a
  // pass is owed (it is taken), false when none is and the run is over.
  bool again() {
    std::lock_guard lock(mu_);
    if (!wanted_) {
      running_ = false;
      return false;
    }
    wanted_ = false;
    return true;
  }
  bool running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  mutable std::mutex mu_;
  bool running_ = false;
  bool wanted_ = false;
};

}  // namespace ax
