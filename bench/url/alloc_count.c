/* Counts heap allocations of the whole process (operator new ends in malloc, and so do libcurl
 * and GLib) by interposing glibc's allocator entry points. Only for the benchmark. */
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void __libc_free(void* pointer);

unsigned long long url_bench_allocations = 0;

void* malloc(size_t size) {
    __atomic_fetch_add(&url_bench_allocations, 1, __ATOMIC_RELAXED);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    __atomic_fetch_add(&url_bench_allocations, 1, __ATOMIC_RELAXED);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    __atomic_fetch_add(&url_bench_allocations, 1, __ATOMIC_RELAXED);
    return __libc_realloc(pointer, size);
}

void free(void* pointer) { __libc_free(pointer); }
