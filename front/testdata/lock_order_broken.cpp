// Takes that break the lock order or a lock's contract, each with the message clang's analysis
// must give for it (in the comments that clang's -verify reads), and the same takes done
// right, which must give none. scripts/thread-safety runs it before the front's own sources, so
// a check that would pass whatever the code does (the annotations empty under clang, a flag
// dropped or renamed) fails instead.
#include "front/guarded.h"
#include "front/lock_rank.h"
#include "front/thread_safety.h"

namespace front {
namespace {

struct Locks {
  lock_rank::Mutex folder ACQUIRED_BEFORE(last){lock_rank::Rank::kFolder};
  Guarded<int> last{lock_rank::Rank::kLast};
  Guarded<int> state ACQUIRED_AFTER(last){lock_rank::Rank::kState};
};

int needs_last(Locks& locks) REQUIRES(locks.last) {
  return locks.folder.rank() == lock_rank::Rank::kFolder;
}

int in_order(Locks& locks) {
  const lock_rank::Hold folder(locks.folder);
  auto last = locks.last.lock();
  const int state = *locks.state.lock();
  return needs_last(locks) + *last + state + locks.state.get();
}

int state_then_last(Locks& locks) {
  auto state = locks.state.lock();
  // expected-warning@+1 {{mutex 'last' must be acquired before 'state'}}
  return *state + *locks.last.lock();
}

void state_then_folder(Locks& locks) {
  auto state = locks.state.lock();
  // expected-warning@+1 {{mutex 'folder' must be acquired before 'state'}}
  const lock_rank::Hold folder(locks.folder);
}

int a_handle_kept_past_its_scope(Locks& locks) {
  { auto last = locks.last.lock(); }
  // expected-warning@+1 {{calling function 'needs_last' requires holding mutex 'locks.last'}}
  return needs_last(locks);
}

int get_under_its_own_lock(Locks& locks) {
  auto state = locks.state.lock();
  // expected-warning@+1 {{cannot call function 'get' while mutex 'locks.state' is held}}
  return *state + locks.state.get();
}

void taken_twice(Locks& locks) {
  // expected-note@+1 {{mutex acquired here}}
  auto last = locks.last.lock();
  // expected-warning@+1 {{acquiring mutex 'locks.last' that is already held}}
  auto again = locks.last.lock();
}

}  // namespace
}  // namespace front
