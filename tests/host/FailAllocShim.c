/* Preloaded into a host program (LD_PRELOAD): makes chosen heap allocations
 * fail, the way an exhausted heap does (a null result, errno ENOMEM), so that
 * a host test can run a call of the library with its Nth allocation failing.
 *
 * Counted are malloc, calloc, realloc (all but a free through realloc),
 * reallocarray, posix_memalign, aligned_alloc, memalign, valloc and pvalloc,
 * on every thread (C++'s operator new and the C library's own allocations go
 * through malloc). Nothing is counted or failed until the host arms the shim;
 * the host finds the two functions below with dlsym(RTLD_DEFAULT, ...):
 *
 *   upcheck_fail_alloc_arm(n, from)  counting starts at 0; allocation number
 *                                    n (from 1) fails; with `from`, every one
 *                                    from n on fails too
 *   upcheck_fail_alloc_disarm(&failed) counting stops; returns how many
 *                                    allocations were made while armed, and
 *                                    stores how many of them failed
 *
 * Blocks come from the C library's own allocator, so its free() takes them. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static atomic_int gArmed;
static atomic_long gCount;
static atomic_long gFailed;
static long gTarget;
static int gFrom;

void upcheck_fail_alloc_arm(long n, int from) {
    atomic_store(&gArmed, 0);
    atomic_store(&gCount, 0);
    atomic_store(&gFailed, 0);
    gTarget = n;
    gFrom = from;
    atomic_store(&gArmed, 1);
}

long upcheck_fail_alloc_disarm(long* failed) {
    atomic_store(&gArmed, 0);
    if (failed) *failed = atomic_load(&gFailed);
    return atomic_load(&gCount);
}

/* True when this allocation is to fail. */
static int ShouldFail(void) {
    if (!atomic_load_explicit(&gArmed, memory_order_acquire)) return 0;
    const long number = atomic_fetch_add(&gCount, 1) + 1;
    if (number == gTarget || (gFrom && gTarget > 0 && number >= gTarget)) {
        atomic_fetch_add(&gFailed, 1);
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

void* malloc(size_t size) { return ShouldFail() ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size) { return ShouldFail() ? NULL : __libc_calloc(count, size); }

void* realloc(void* block, size_t size) {
    /* realloc(block, 0) frees the block: a free never fails. */
    if (block != NULL && size == 0) return __libc_realloc(block, size);
    return ShouldFail() ? NULL : __libc_realloc(block, size);
}

void* reallocarray(void* block, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(block, count * size);
}

void* memalign(size_t alignment, size_t size) { return ShouldFail() ? NULL : __libc_memalign(alignment, size); }

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** result, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    const int saved = errno;
    void* block = memalign(alignment, size);
    if (block == NULL) {
        errno = saved;
        return ENOMEM;
    }
    *result = block;
    return 0;
}

void* valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

void* pvalloc(size_t size) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return memalign(page, (size + page - 1) / page * page);
}
