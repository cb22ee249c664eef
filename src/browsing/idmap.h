#pragma once

#include <QtGlobal>

#include <vector>

namespace kesta::browsing {

// Open addressing from a 64-bit key (never 0) to an id, for the loaders' hot loops. `find` or
// `findIf` gives the slot where a missing key goes; `insert` puts it there (before any other insert).
class IdMap
{
public:
    // The id stored for the key, or -1.
    qint32 find(quint64 key, quint32 *slot) const
    {
        const size_t mask = m_slots.size() - 1;
        size_t at = size_t(mix(key)) & mask;
        while (m_slots[at].key != 0 && m_slots[at].key != key)
            at = (at + 1) & mask;
        *slot = quint32(at);
        return m_slots[at].key == key ? m_slots[at].id : -1;
    }
    void insert(quint32 slot, quint64 key, qint32 id)
    {
        m_slots[slot] = {key, id};
        if (++m_count * 2 > m_slots.size())
            grow();
    }
    // The id stored for the key that `equal` accepts (keys that are hashes of something longer may
    // be stored more than once), or -1; `slot` is then where to insert.
    template <typename F>
    qint32 findIf(quint64 key, F equal, quint32 *slot) const
    {
        const size_t mask = m_slots.size() - 1;
        size_t at = size_t(mix(key)) & mask;
        for (; m_slots[at].key != 0; at = (at + 1) & mask) {
            if (m_slots[at].key == key && equal(m_slots[at].id))
                return m_slots[at].id;
        }
        *slot = quint32(at);
        return -1;
    }

private:
    struct Slot
    {
        quint64 key = 0;
        qint32 id = -1;
    };
    static quint64 mix(quint64 k)
    {
        k ^= k >> 33;
        k *= 0xFF51AFD7ED558CCDull;
        k ^= k >> 33;
        return k;
    }
    void grow()
    {
        std::vector<Slot> old(m_slots.size() * 2);
        old.swap(m_slots);
        const size_t mask = m_slots.size() - 1;
        for (const Slot &s : old) {
            if (s.key == 0)
                continue;
            size_t at = size_t(mix(s.key)) & mask;
            while (m_slots[at].key != 0)
                at = (at + 1) & mask;
            m_slots[at] = s;
        }
    }

    std::vector<Slot> m_slots = std::vector<Slot>(256);
    size_t m_count = 0;
};

} // namespace kesta::browsing
