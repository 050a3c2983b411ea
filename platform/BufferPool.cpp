#include "platform/BufferPool.h"

#include <algorithm>
#include <vector>

namespace tardigon {

namespace {
struct ThreadBuffers {
    std::vector<Bytes> kept;
    ThreadBuffers() { kept.reserve(BufferPool::keptPerThread); }
};
thread_local ThreadBuffers buffers;
} // namespace

Bytes BufferPool::take(std::size_t size) {
    auto& kept = buffers.kept;
    if (kept.empty() || size < smallestKept / 2)
        return Bytes(size);
    Bytes buffer = std::move(kept.back());
    kept.pop_back();
    // A kept buffer keeps its length, so growing it back to a full read fills nothing.
    buffer.resize(size);
    return buffer;
}

void BufferPool::give(Bytes&& buffer) {
    auto& kept = buffers.kept;
    const std::size_t capacity = buffer.capacity();
    if (capacity < smallestKept || capacity > largestKept || kept.size() >= keptPerThread) {
        Bytes().swap(buffer);
        return;
    }
    kept.push_back(std::move(buffer));
    buffer = Bytes();
}

Bytes BufferPool::fit(Bytes&& buffer, std::size_t size) {
    if (size >= buffer.size() || size >= smallestKept / 2) {
        buffer.resize(std::min(size, buffer.size()));
        return std::move(buffer);
    }
    Bytes fitted(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    give(std::move(buffer));
    return fitted;
}

} // namespace tardigon
