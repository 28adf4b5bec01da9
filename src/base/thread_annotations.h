// Thread-safety annotations. They expand to clang's attributes, which the
// -Wthread-safety analysis checks, and to nothing under other compilers.
#pragma once

#if defined(__clang__)
#define BGT_THREAD_ANNOTATION(x) __attribute__((x))
#else
// The argument vanishes here, so a misspelt mutex name in an annotation is only caught under
// clang.
#define BGT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BGT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BGT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BGT_THREAD_ANNOTATION(guarded_by(x))
// Guards what the pointer points to; GUARDED_BY guards the variable itself.
#define PT_GUARDED_BY(x) BGT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BGT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BGT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must already hold the lock, and still holds it on return.
#define REQUIRES(...) BGT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the lock, typically because the function takes it itself.
#define EXCLUDES(...) BGT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BGT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BGT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) BGT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BGT_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) BGT_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BGT_THREAD_ANNOTATION(no_thread_safety_analysis)
