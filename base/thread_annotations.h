// Clang's thread-safety attributes, so that `-Wthread-safety` checks which lock guards which
// field. They expand to nothing under other compilers.
//
//   base::Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   void bump() REQUIRES(mutex_);
#pragma once

#if defined(__clang__)
#define TOVRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVRA_THREAD_ANNOTATION(x)
#endif

// On a class whose objects are locks.
#define CAPABILITY(name) TOVRA_THREAD_ANNOTATION(capability(name))
// On a class that holds a lock for its lifetime.
#define SCOPED_CAPABILITY TOVRA_THREAD_ANNOTATION(scoped_lockable)
// On a field read or written only with the lock held.
#define GUARDED_BY(lock) TOVRA_THREAD_ANNOTATION(guarded_by(lock))
// On a pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(lock) TOVRA_THREAD_ANNOTATION(pt_guarded_by(lock))
// On a function called with the lock held.
#define REQUIRES(...) TOVRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function called without the lock held (it takes the lock itself).
#define EXCLUDES(...) TOVRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TOVRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOVRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOVRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(lock) TOVRA_THREAD_ANNOTATION(assert_capability(lock))
#define RETURN_CAPABILITY(lock) TOVRA_THREAD_ANNOTATION(lock_returned(lock))
// Turns the analysis off for one function; each use says why the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS TOVRA_THREAD_ANNOTATION(no_thread_safety_analysis)
