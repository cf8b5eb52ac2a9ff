// Clang's thread-safety annotations, as macros.
//
// A member that a mutex guards says so (GUARDED_BY), and so does a function
// that expects a lock held (REQUIRES) or taken by nobody (EXCLUDES); clang's
// -Wthread-safety then checks every access against the locks held where it
// happens. The lint step runs clang-tidy with that warning as an error (dev,
// lint_tidy). The build's compiler is g++, which knows none of these
// attributes: under it the macros are empty.
//
// The mutexes they name must be capabilities: base::Mutex and
// base::SharedMutex (base/mutex.h), not the standard ones, which
// libstdc++ does not annotate.
#pragma once

#ifdef __clang__
#define TIRN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TIRN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TIRN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TIRN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TIRN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TIRN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TIRN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TIRN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TIRN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TIRN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TIRN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TIRN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TIRN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TIRN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TIRN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TIRN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TIRN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TIRN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TIRN_THREAD_ANNOTATION(no_thread_safety_analysis)
