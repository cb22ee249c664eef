#pragma once

#include <QtGlobal>

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace kesta::browsing {

// Memory for the big arrays of a list. Blocks from kMapFrom bytes up are mappings of their own,
// sized in huge pages and advised for them, that grow where they are (the system moves the pages,
// nothing is copied); smaller ones come from the heap. A million notes touch hundreds of megabytes
// for the first time, and on some machines taking fresh memory page by page costs more than
// writing the notes into it.
namespace blockmemory {
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kMapFrom = size_t(1) << 20;
// A block for at least `*bytes` bytes; `*bytes` gets what it holds. Throws std::bad_alloc.
void *allocate(size_t *bytes);
// The block grown to at least `*bytes` (more than `held`, what it holds), its first `used` bytes
// kept; `*bytes` gets what it holds then. Throws std::bad_alloc (the block then stays as it was).
void *reallocate(void *block, size_t used, size_t held, size_t *bytes);
void release(void *block, size_t held);
} // namespace blockmemory

// A growable array of plain values (no constructor or destructor of their own to run when moved)
// in block memory. What the notes' tables use instead of QVector: the same operations they need,
// and growing never copies a big array.
template <typename T>
class MappedArray
{
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    MappedArray() = default;
    MappedArray(const MappedArray &other)
    {
        if (other.m_size > 0) {
            reserve(other.m_size);
            std::memcpy(static_cast<void *>(m_data), other.m_data, bytesOf(other.m_size));
            m_size = other.m_size;
        }
    }
    MappedArray(MappedArray &&other) noexcept
        : m_data(std::exchange(other.m_data, nullptr))
        , m_size(std::exchange(other.m_size, 0))
        , m_capacity(std::exchange(other.m_capacity, 0))
    {
    }
    MappedArray &operator=(const MappedArray &other)
    {
        if (this != &other) {
            MappedArray copy(other);
            swap(copy);
        }
        return *this;
    }
    MappedArray &operator=(MappedArray &&other) noexcept
    {
        MappedArray taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~MappedArray()
    {
        if (m_data)
            blockmemory::release(m_data, bytesOf(m_capacity));
    }
    void swap(MappedArray &other) noexcept
    {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
    }

    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    qsizetype capacity() const { return m_capacity; }

    T *data() { return m_data; }
    const T *data() const { return m_data; }
    const T *constData() const { return m_data; }
    T &operator[](qsizetype i)
    {
        Q_ASSERT(i >= 0 && i < m_size);
        return m_data[i];
    }
    const T &operator[](qsizetype i) const
    {
        Q_ASSERT(i >= 0 && i < m_size);
        return m_data[i];
    }
    T *begin() { return m_data; }
    T *end() { return m_data + m_size; }
    const T *begin() const { return m_data; }
    const T *end() const { return m_data + m_size; }
    const T *cbegin() const { return m_data; }
    const T *cend() const { return m_data + m_size; }

    void reserve(qsizetype n)
    {
        if (n > m_capacity)
            setCapacity(n);
    }
    // New values are default values.
    void resize(qsizetype n)
    {
        if (n <= m_size) {
            m_size = qMax<qsizetype>(n, 0);
            return;
        }
        const qsizetype from = m_size;
        T *room = grow(n - from);
        for (qsizetype i = 0; i < n - from; ++i)
            new (room + i) T();
    }
    // `n` values more, their contents to be written by the caller (the memory is not touched here).
    T *grow(qsizetype n)
    {
        Q_ASSERT(n >= 0);
        if (m_size + n > m_capacity)
            setCapacity(qMax(m_size + n, m_capacity + m_capacity / 2));
        T *room = m_data + m_size;
        m_size += n;
        return room;
    }
    void append(const T &value)
    {
        const T copy = value; // `value` may be one of ours
        *grow(1) = copy;
    }
    // `values` are not ours (growing may move ours).
    void append(const T *values, qsizetype n)
    {
        if (n > 0)
            std::memcpy(static_cast<void *>(grow(n)), values, bytesOf(n));
    }
    // Keeps the room.
    void clear() { m_size = 0; }
    T *erase(T *first, T *last)
    {
        std::memmove(static_cast<void *>(first), last, bytesOf(end() - last));
        m_size -= last - first;
        return first;
    }

private:
    static size_t bytesOf(qsizetype n) { return size_t(n) * sizeof(T); }
    void setCapacity(qsizetype n)
    {
        size_t bytes = bytesOf(n);
        void *block = m_data ? blockmemory::reallocate(m_data, bytesOf(m_size), bytesOf(m_capacity), &bytes) : blockmemory::allocate(&bytes);
        m_data = static_cast<T *>(block);
        m_capacity = qsizetype(bytes / sizeof(T));
    }

    T *m_data = nullptr;
    qsizetype m_size = 0;
    qsizetype m_capacity = 0;
};

} // namespace kesta::browsing
