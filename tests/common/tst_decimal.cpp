/*
 * Checks Decimal, an amount held as a count of cents. It is parsed from text with a dot or a comma
 * and printed both plainly and through formats::decimal, which groups thousands with dots and uses
 * a comma for the decimals. The file also checks the masked-date parser and integer grouping in
 * formats.
 */
#include "common/decimal.h"
#include "common/formats.h"

#include <QTest>

using namespace kesta;

class TestDecimal : public QObject
{
    Q_OBJECT

private slots:
    void parseAndPrint_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("cents");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("display");
        // 1234567890123456.78 is 123456789012345678 cents, which still fits in a qint64 (maximum
        // 9223372036854775807).
        QTest::newRow("big") << "1234567890123456.78" << Q_INT64_C(123456789012345678) << "1234567890123456.78" << "1.234.567.890.123.456,78";
        QTest::newRow("comma") << "10,5" << Q_INT64_C(1050) << "10.50" << "10,50";
        QTest::newRow("negative") << "-0.01" << Q_INT64_C(-1) << "-0.01" << "-0,01";
        // A third decimal is rounded into cents: 2.345 becomes 235, not 234.
        QTest::newRow("rounding") << "2.345" << Q_INT64_C(235) << "2.35" << "2,35";
        QTest::newRow("zero") << "0" << Q_INT64_C(0) << "0.00" << "0,00";
    }

    void parseAndPrint()
    {
        QFETCH(QString, text);
        QFETCH(qint64, cents);
        QFETCH(QString, plain);
        QFETCH(QString, display);
        const auto d = Decimal::parse(text);
        QVERIFY(d);
        QCOMPARE(d->cents(), cents);
        QCOMPARE(d->toString(), plain);
        QCOMPARE(formats::decimal(*d), display);
    }

    void rejectsBadText()
    {
        // Refused inputs: empty, letters, two separators, a lone sign, and a 20-digit amount whose
        // cents (about 10^21) exceed the qint64 range.
        for (const char *bad : {"", "abc", "1.2.3", "-", "99999999999999999999"})
            QVERIFY2(!Decimal::parse(QString::fromLatin1(bad)), bad);
    }

    void maskedDates()
    {
        QDate d;
        bool isNull = false;
        // An untouched mask counts as success with isNull set, not as a failure.
        QVERIFY(formats::parseMaskedDate(u"  /  /    ", &d, &isNull));
        QVERIFY(isNull);
        QVERIFY(formats::parseMaskedDate(u"15/03/2023", &d, &isNull));
        QCOMPARE(d, QDate(2023, 3, 15));
        // A half-typed year is refused.
        QVERIFY(!formats::parseMaskedDate(u"01/02/20  ", &d, &isNull));
        // Day and month must form a real date, so 31 February is refused.
        QVERIFY(!formats::parseMaskedDate(u"31/02/2023", &d, &isNull));
        QCOMPARE(formats::integer(1234567), QStringLiteral("1.234.567"));
    }
};

QTEST_GUILESS_MAIN(TestDecimal)
#include "tst_decimal.moc"
