// SPDX-License-Identifier: AGPL-3.0-or-later
#include "RealtimeGuard.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>

// glibc's own allocator entry points, so that ours can forward to them.
extern "C" void* __libc_malloc (std::size_t);
extern "C" void* __libc_calloc (std::size_t, std::size_t);
extern "C" void* __libc_realloc (void*, std::size_t);
extern "C" void* __libc_memalign (std::size_t, std::size_t);

namespace
{
// Thread-local, so a guard on one thread neither counts nor resets what another thread does.
thread_local bool guardActive = false;
thread_local long allocationCount = 0;
thread_local long lockCount = 0;

using MutexLockFunction = int (*) (pthread_mutex_t*);
MutexLockFunction realMutexLock = nullptr;

// The count goes up before the request is forwarded, so a failed allocation counts too.
void noteAllocation()
{
    if (guardActive)
        ++allocationCount;
}
} // namespace

extern "C"
{
// Defining the C allocator names here makes calls from the whole process land in these functions.
// The memory still comes from glibc, so free() needs no counterpart.
void* malloc (std::size_t size)
{
    noteAllocation();
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size)
{
    noteAllocation();
    return __libc_calloc (count, size);
}

void* realloc (void* pointer, std::size_t size)
{
    noteAllocation();
    return __libc_realloc (pointer, size);
}

void* aligned_alloc (std::size_t alignment, std::size_t size)
{
    noteAllocation();
    return __libc_memalign (alignment, size);
}

int posix_memalign (void** result, std::size_t alignment, std::size_t size)
{
    noteAllocation();
    *result = __libc_memalign (alignment, size);
    return *result != nullptr ? 0 : 12; // ENOMEM
}

int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    if (guardActive)
        ++lockCount;

    // RTLD_NEXT looks up the next definition after this one; calling pthread_mutex_lock by name
    // would recurse for ever. The lookup is done on first use, because locks can be taken before
    // main.
    if (realMutexLock == nullptr)
        realMutexLock = reinterpret_cast<MutexLockFunction> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));

    return realMutexLock (mutex);
}
}

namespace orra::test
{
// Counts restart from zero before watching begins. Use one guard at a time per thread: an inner
// one would reset the outer one's counts and end its watch when destroyed.
RealtimeGuard::RealtimeGuard()
{
    allocationCount = 0;
    lockCount = 0;
    guardActive = true;
}

RealtimeGuard::~RealtimeGuard()
{
    guardActive = false;
}

// Reads the calling thread's counters, so call it on the thread that created the guard.
RealtimeViolations RealtimeGuard::violations() const
{
    return { allocationCount, lockCount };
}
} // namespace orra::test
