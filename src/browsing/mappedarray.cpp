#include "browsing/mappedarray.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

namespace kesta::browsing::blockmemory {

namespace {

size_t roundUp(size_t bytes, size_t unit)
{
    return (bytes + unit - 1) / unit * unit;
}

// What a block of `held` bytes is: a mapping of that many bytes rounded up to huge pages, or a heap
// block (a mapped block always holds more than kMapFrom bytes, less than a huge page below the
// mapping's length).
bool isMapped(size_t held)
{
    return held >= kMapFrom;
}

// A mapping of `length` bytes (a multiple of kHugePage) starting on a huge page, so that all of it
// can be served in huge pages.
void *mapAligned(size_t length)
{
    void *p = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = roundUp(start, kHugePage);
    if (aligned > start)
        ::munmap(p, aligned - start);
    const std::uintptr_t end = start + length + kHugePage;
    if (end > aligned + length)
        ::munmap(reinterpret_cast<void *>(aligned + length), end - (aligned + length));
    return reinterpret_cast<void *>(aligned);
}

void adviseHuge(void *block, size_t length)
{
#ifdef MADV_HUGEPAGE
    // Only advice: where the system has no huge pages to give, it gives ordinary ones.
    ::madvise(block, length, MADV_HUGEPAGE);
#else
    Q_UNUSED(block);
    Q_UNUSED(length);
#endif
}

void *heapBlock(void *block, size_t bytes)
{
    void *p = block ? std::realloc(block, bytes) : std::malloc(bytes);
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

void *allocate(size_t *bytes)
{
    if (!isMapped(*bytes))
        return heapBlock(nullptr, qMax<size_t>(*bytes, 1));
    const size_t length = roundUp(*bytes, kHugePage);
    void *block = mapAligned(length);
    adviseHuge(block, length);
    *bytes = length;
    return block;
}

void *reallocate(void *block, size_t used, size_t held, size_t *bytes)
{
    // Arrays only grow.
    Q_ASSERT(*bytes > held);
    if (!isMapped(*bytes))
        return heapBlock(block, *bytes);
    if (!isMapped(held)) {
        void *moved = allocate(bytes);
        std::memcpy(moved, block, used);
        std::free(block);
        return moved;
    }
    const size_t oldLength = roundUp(held, kHugePage);
    const size_t length = roundUp(*bytes, kHugePage);
    *bytes = length;
    if (length == oldLength)
        return block;
    // Where it is, when the addresses after it are free; else its pages go to a new place.
    void *grown = ::mremap(block, oldLength, length, 0);
    if (grown == MAP_FAILED) {
        void *target = mapAligned(length);
        grown = ::mremap(block, oldLength, length, MREMAP_MAYMOVE | MREMAP_FIXED, target);
        if (grown == MAP_FAILED) {
            ::munmap(target, length);
            throw std::bad_alloc();
        }
    }
    adviseHuge(grown, length);
    return grown;
}

void release(void *block, size_t held)
{
    if (!block)
        return;
    if (isMapped(held))
        ::munmap(block, roundUp(held, kHugePage));
    else
        std::free(block);
}

} // namespace kesta::browsing::blockmemory
