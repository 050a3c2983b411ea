#pragma once

// Counts heap allocations in a benchmark program so that hot paths can report
// "allocs/iter" beside their times. Include from exactly one file per program.

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

inline std::atomic<long long> gAllocations{0};

// GCC 12 at -O3 takes the inlined malloc/free pairs below for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
// The other forms too, so that no block from the sanitizer's allocator reaches free (the
// temporary buffer of std::stable_sort comes from the nothrow form).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Puts the allocations per iteration since `start` into the benchmark's counters.
inline void reportAllocations(benchmark::State& state, long long start) {
    state.counters["allocs/iter"] = benchmark::Counter(
        static_cast<double>(gAllocations.load() - start) / static_cast<double>(state.iterations()));
}
