/*
 * Exercises MappedArray<T>. It checks growth from the heap into a mapping that starts on a
 * blockmemory::kHugePage boundary, keeping every value while other mappings sit beside it. It
 * checks that copies are independent and that moves leave the source empty with no capacity. It
 * also covers resize, erase, clear and appending raw ranges, using NoteRecord as a large element
 * type.
 */
#include "browsing/mappedarray.h"
#include "browsing/noterow.h"

#include <QTest>

#include <cstdint>

using namespace kesta::browsing;

namespace {

bool startsOnHugePage(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p) % blockmemory::kHugePage == 0;
}

} // namespace

class TestMappedArray : public QObject
{
    Q_OBJECT

private slots:
    void keepsItsValuesAsItGrows();
    void copiesAndMovesAreWholeArrays();
    void resizeEraseAndClear();
};

void TestMappedArray::keepsItsValuesAsItGrows()
{
    // From the heap to a mapping, then the mapping grown many times, with another mapping made
    // right after it (so that it cannot always grow where it is): every value stays.
    MappedArray<quint32> values;
    std::vector<MappedArray<char>> neighbours;
    const quint32 n = 6'000'000; // 24 MB
    for (quint32 i = 0; i < n; ++i) {
        // Each value is computed from i in wrapping quint32 arithmetic, so the check below can
        // recompute it.
        values.append(i * 2654435761u);
        if (i % 500'000 == 0) {
            neighbours.emplace_back();
            // Every 500,000 appends, a neighbour one byte larger than blockmemory::kMapFrom is
            // made and marked; its first byte must survive too.
            neighbours.back().resize(qsizetype(blockmemory::kMapFrom) + 1);
            neighbours.back()[0] = 'x';
        }
    }
    QCOMPARE(values.size(), qsizetype(n));
    // Checked after all growth: the final storage must start on a huge-page boundary.
    QVERIFY(startsOnHugePage(values.constData()));
    QVERIFY(values.capacity() >= values.size());
    for (quint32 i = 0; i < n; ++i) {
        if (values[i] != i * 2654435761u)
            QFAIL(qPrintable(QStringLiteral("value %1 changed").arg(i)));
    }
    for (const MappedArray<char> &m : neighbours)
        QCOMPARE(m[0], 'x');

    // Appending from itself while growing.
    MappedArray<quint64> self;
    self.append(7);
    for (int i = 0; i < 300'000; ++i)
        self.append(self[self.size() - 1]);
    QCOMPARE(self[self.size() - 1], quint64(7));
}

void TestMappedArray::copiesAndMovesAreWholeArrays()
{
    MappedArray<NoteRecord> a;
    for (int i = 0; i < 40'000; ++i) { // about 5 MB: a mapping
        NoteRecord r;
        r.nsu = i;
        a.append(r);
    }
    MappedArray<NoteRecord> b(a);
    b[0].nsu = -1;
    QCOMPARE(a[0].nsu, qint64(0));
    QCOMPARE(b.size(), a.size());
    QCOMPARE(b[39'999].nsu, qint64(39'999));

    MappedArray<NoteRecord> c(std::move(b));
    // A moved-from array is empty and holds no storage at all.
    QVERIFY(b.isEmpty());
    QCOMPARE(b.capacity(), qsizetype(0));
    QCOMPARE(c[0].nsu, qint64(-1));
    c = a;
    QCOMPARE(c[0].nsu, qint64(0));
    c = MappedArray<NoteRecord>();
    QVERIFY(c.isEmpty());
    // Self-move assignment must leave all 40,000 records in place.
    a = std::move(a);
    QCOMPARE(a.size(), qsizetype(40'000));
}

void TestMappedArray::resizeEraseAndClear()
{
    MappedArray<NoteRecord> a;
    a.resize(3);
    QCOMPARE(a[2].tipoManifestacao, qint16(-1)); // default values
    QCOMPARE(a[2].emissao, NoteValues::kNullStamp);
    for (int i = 0; i < 3; ++i)
        a[i].lote = i;
    a.erase(a.begin(), a.begin() + 1);
    QCOMPARE(a.size(), qsizetype(2));
    QCOMPARE(a[0].lote, 1);
    QCOMPARE(a[1].lote, 2);
    const qsizetype room = a.capacity();
    a.clear();
    QVERIFY(a.isEmpty());
    // clear drops the elements but keeps the storage it had.
    QCOMPARE(a.capacity(), room);
    a.resize(0);
    QVERIFY(a.isEmpty());

    MappedArray<char> chars;
    chars.append("abc", 3);
    // A null pointer with length 0 appends nothing.
    chars.append(nullptr, 0);
    QCOMPARE(QByteArrayView(chars.constData(), chars.size()), QByteArrayView("abc"));
}

QTEST_GUILESS_MAIN(TestMappedArray)
#include "tst_mappedarray.moc"
