#pragma once

#include <cstddef>

#include "model/Base64.h"

namespace tardigon {

// Read buffers kept for reuse by the thread that freed them. A relay's buffer lives from one
// read to the write that hands its bytes on; making a fresh one each time costs an allocation,
// a zero fill and, for buffers this large, the allocator giving pages back to the kernel and
// faulting them in again. Each thread keeps a few; idle flows still hold none.
class BufferPool {
public:
    // Buffers smaller than this are not worth keeping; larger ones are not kept either.
    static constexpr std::size_t smallestKept = 16384;
    static constexpr std::size_t largestKept = 262144;
    static constexpr std::size_t keptPerThread = 8;

    // A buffer of `size` bytes; its contents are unspecified.
    static Bytes take(std::size_t size);
    // Gives a buffer back for the next take() on this thread; one the pool does not keep is
    // freed.
    static void give(Bytes&& buffer);
    // The first `size` bytes of a buffer that was read into whole: a few bytes move to a buffer
    // of their own, so that a full-sized one is not held for them while they wait to be written,
    // and the large one goes back to the pool.
    static Bytes fit(Bytes&& buffer, std::size_t size);
};

} // namespace tardigon
