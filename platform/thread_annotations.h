// Lock annotations for the compiler's thread-safety analysis: clang checks,
// with -Wthread-safety, that a field marked GUARDED_BY(lock) is touched only
// while that lock is held and that a function marked REQUIRES(lock) is called
// only by a holder. Other compilers see nothing.
//
//   CAPABILITY(name)      a class whose objects are locks
//   SCOPED_CAPABILITY     a class whose objects hold a lock for their scope
//   GUARDED_BY(lock)      a field touched only under `lock`
//   REQUIRES(lock...)     a function its caller calls holding the locks
//   EXCLUDES(lock...)     a function its caller must not call holding them
//   ACQUIRE(lock...)      a function that takes the locks (none: `this`)
//   TRY_ACQUIRE(ok, ...)  takes them when it returns `ok`
//   RELEASE(lock...)      a function that lets them go (none: `this`)
//   ASSERT_CAPABILITY(l)  a function that checks at run time that `l` is held
//   NO_THREAD_SAFETY_ANALYSIS  a function the analysis leaves out
//
// Threads: declarations only.
#pragma once

#if defined(__clang__)
#define VEQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEQ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VEQ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VEQ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VEQ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VEQ_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VEQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VEQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VEQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VEQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RELEASE(...) VEQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VEQ_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS VEQ_THREAD_ANNOTATION(no_thread_safety_analysis)
