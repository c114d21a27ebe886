// Annotations for clang's thread-safety analysis (-Wthread-safety, -Wthread-safety-beta): which
// types are locks, what a function takes, gives back or needs held, and in which order two locks
// nest. Under clang each macro is the attribute of the same meaning; under any other compiler it
// is empty, so the annotated code builds unchanged with g++.
//
// What the analysis checks, and where it stops, for this project's locks:
// - It works one function body at a time. A lock held by a caller is known only through the
//   callee's REQUIRES; a lambda's body is a function of its own, so it does not know what the
//   function around it holds; a call through a std::function or a virtual hides what it takes.
// - A lock is known by the declaration that names it: ACQUIRED_BEFORE/AFTER order two member
//   declarations (of any objects, as long as the one writing the order may name the other), and
//   the same lock reached through a reference (a member or a local one) or a pointer is, to the
//   analysis, another. The order is checked only under -Wthread-safety-beta, and only where the
//   take is named in the function body: a member function that takes its own object's lock
//   inside (a `get`) takes `this`, which carries no order.
// - A scoped lock handed back by value is followed (clang 19 does); one moved from variable to
//   variable is taken for a lock never held (a warning), one kept in a std::optional or a
//   container is not seen at all.
// - A reference or pointer to a guarded value taken through a handle is not a guarded access: the
//   analysis does not see it outlive the handle.
// - The standard library's lock holders (std::lock_guard, std::scoped_lock, std::unique_lock) are
//   not annotated in libstdc++: a lock taken through them is invisible to the analysis.
#pragma once

#if defined(__clang__)
#define ORTEG_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ORTEG_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks; `kind` names them in the analysis's messages ("mutex").
#define CAPABILITY(kind) ORTEG_THREAD_ATTRIBUTE(capability(kind))
// A type whose objects hold locks for their lifetime: the constructor's ACQUIRE (or REQUIRES, to
// adopt a lock already held) names them, the destructor's RELEASE() lets them go.
#define SCOPED_CAPABILITY ORTEG_THREAD_ATTRIBUTE(scoped_lockable)

// A member that may be read or written only while `lock` is held.
#define GUARDED_BY(lock) ORTEG_THREAD_ATTRIBUTE(guarded_by(lock))
// A pointer member whose pointee may be used only while `lock` is held.
#define PT_GUARDED_BY(lock) ORTEG_THREAD_ATTRIBUTE(pt_guarded_by(lock))

// On a lock member: the locks that may be taken while this one is held (BEFORE), or that may be
// held while this one is taken (AFTER).
#define ACQUIRED_BEFORE(...) ORTEG_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORTEG_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))

// The caller holds the locks when calling and they are still held on return.
#define REQUIRES(...) ORTEG_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORTEG_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// The function takes the locks (none named: the object it is called on) and returns holding them.
#define ACQUIRE(...) ORTEG_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// The function releases the locks, which the caller held.
#define RELEASE(...) ORTEG_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// The function takes the locks when it returns `success` (a bool or a pointer's truth).
#define TRY_ACQUIRE(...) ORTEG_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the locks: the function takes them itself.
#define EXCLUDES(...) ORTEG_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function gives back a reference to the lock named, so that the caller may name it.
#define RETURN_CAPABILITY(lock) ORTEG_THREAD_ATTRIBUTE(lock_returned(lock))
// The function's body is not analysed: the few places that implement a lock itself.
#define NO_THREAD_SAFETY_ANALYSIS ORTEG_THREAD_ATTRIBUTE(no_thread_safety_analysis)
