/*
 * Checks the CPF/CNPJ helpers of the cpfcnpj namespace and the CpfCnpj value type against fixed
 * texts: telling a CPF from a CNPJ, restoring lost leading zeros, punctuation, check digits for
 * numeric and alphanumeric CNPJs, the 44-character access key, parsing of typed input and the
 * packed code form. Each *_data slot builds a table that QtTest runs row by row through the slot
 * of the same name, whose QFETCH names must match the columns. Values travel from text into
 * CpfCnpj (fromText, fromStored, parse, fromNumber), on to code() and back through fromCode, and
 * the tests check that the stored text survives that path.
 */
#include "common/accesskey.h"
#include "common/cpfcnpj.h"

#include <QTest>

using namespace kesta;

class TestCpfCnpj : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives the bare characters as typed or stored, the expected kind, the text padded
    // with zeros to 11 characters for a CPF or 14 for a CNPJ, and the punctuated form.
    void kindPaddingAndPunctuation_data()
    {
        QTest::addColumn<QString>("digits");
        QTest::addColumn<bool>("cpf");
        QTest::addColumn<QString>("padded");
        QTest::addColumn<QString>("formatted");

        // A CPF with a leading zero, stored as a number.
        QTest::newRow("cpf leading zero") << "1234567890" << true << "01234567890" << "012.345.678-90";
        QTest::newRow("cpf") << "11144477735" << true << "11144477735" << "111.444.777-35";
        QTest::newRow("cnpj") << "11222333000181" << false << "11222333000181" << "11.222.333/0001-81";
        // Three leading zeros: only the CNPJ reading has valid check digits, so it stays a CNPJ.
        QTest::newRow("cnpj three zeros") << "12345000165" << false << "00012345000165" << "00.012.345/0001-65";
        // The already padded text reads the same as the row above, so padding twice changes
        // nothing and the kind stays CNPJ.
        QTest::newRow("cnpj three zeros padded") << "00012345000165" << false << "00012345000165" << "00.012.345/0001-65";
        // Both readings valid: the length rule decides.
        QTest::newRow("both valid short") << "191" << true << "00000000191" << "000.000.001-91";
        // Neither valid: the length rule decides.
        QTest::newRow("neither short") << "12345000195" << true << "12345000195" << "123.450.001-95";
        // Fourteen digits with no valid reading count as a CNPJ, just as eleven such digits count
        // as a CPF in the row above.
        QTest::newRow("neither long") << "12345678901234" << false << "12345678901234" << "12.345.678/9012-34";
        // Empty input pads and formats to empty; the body skips the kind and number checks for it.
        QTest::newRow("empty") << "" << true << "" << "";
    }

    void kindPaddingAndPunctuation()
    {
        QFETCH(QString, digits);
        QFETCH(bool, cpf);
        QFETCH(QString, padded);
        QFETCH(QString, formatted);
        // isCpf is never asked about empty text, so that row only pins padded and formatted.
        if (!digits.isEmpty())
            QCOMPARE(cpfcnpj::isCpf(digits), cpf);
        QCOMPARE(cpfcnpj::padded(digits), padded);
        QCOMPARE(cpfcnpj::formatted(digits), formatted);
        if (!digits.isEmpty())
            QCOMPARE(CpfCnpj::fromNumber(digits.toLongLong()).formatted(), formatted);
    }

    void checkDigits()
    {
        QVERIFY(cpfcnpj::validCpf(u"11144477735"));
        QVERIFY(!cpfcnpj::validCpf(u"11144477736"));
        // A CPF made of one repeated digit is refused.
        QVERIFY(!cpfcnpj::validCpf(u"11111111111"));
        QVERIFY(cpfcnpj::validCnpj(u"11222333000181"));
        QVERIFY(!cpfcnpj::validCnpj(u"11222333000182"));
        // A letter in a check-digit position fails the numeric check.
        QVERIFY(!cpfcnpj::validCnpj(u"1122233300018a"));
        // digitsOnly strips the dots, the slash and the dash of the punctuated form.
        QCOMPARE(cpfcnpj::digitsOnly(u"11.222.333/0001-81"), QStringLiteral("11222333000181"));
    }

    // Alphanumeric CNPJs (since July 2026): each character counts as its code minus 48, so a numeric
    // CNPJ computes as before; a CPF stays digits only.
    void alphanumericCheckDigits_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        // Worked number under the code-minus-48 rule: 'A' (65) counts as 17, 'B' as 18 and 'C' as
        // 19, while '0' to '9' keep 0 to 9.
        QTest::newRow("alphanumeric") << "12ABC34501DE35" << true;
        QTest::newRow("alphanumeric, first check digit off") << "12ABC34501DE45" << false;
        QTest::newRow("alphanumeric, second check digit off") << "12ABC34501DE36" << false;
        QTest::newRow("alphanumeric, one letter off") << "12ABC34501DF35" << false;
        QTest::newRow("letters swapped") << "12BAC34501DE35" << false;
        // Lower case fails: 'a' is 97 and would count as 49, not 17, and the stored form is upper
        // case.
        QTest::newRow("lower case is not stored form") << "12abc34501de35" << false;
        QTest::newRow("letter in a check digit") << "12ABC34501DE3A" << false;
        QTest::newRow("numeric as before") << "11222333000181" << true;
        QTest::newRow("numeric off") << "11222333000182" << false;
    }

    void alphanumericCheckDigits()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(cpfcnpj::validCnpj(text), valid);
        // No row here is a valid CPF, so validCpf refuses every one of these 14-character texts.
        QVERIFY(!cpfcnpj::validCpf(text));
    }

    void accessKeys_data()
    {
        // Keys are 44 characters long. The issuer's CNPJ fills characters 7 to 20, after "352405"
        // in the first row, and the last character is the key's check digit.
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("valid");
        QTest::newRow("numeric") << "35240511222333000181550010000000011000000015" << true;
        QTest::newRow("numeric, check digit off") << "35240511222333000181550010000000011000000016" << false;
        QTest::newRow("alphanumeric issuer") << "12261112ABC34501DE35550010000013361714407494" << true;
        QTest::newRow("alphanumeric, check digit off") << "12261112ABC34501DE35550010000013361714407495" << false;
        QTest::newRow("alphanumeric, one letter off") << "12261112ABC34501DF35550010000013361714407494" << false;
        // A letter in the key fails outside the CNPJ's first twelve characters, whether it falls
        // past the CNPJ or in its check digits.
        QTest::newRow("letter outside the CNPJ") << "12261112ABC34501DE35550010000013361714407A94" << false;
        QTest::newRow("letter in the CNPJ's check digits") << "12261112ABC34501DEA5550010000013361714407494" << false;
        QTest::newRow("lower case") << "12261112abc34501de35550010000013361714407494" << false;
        // One character short: refused.
        QTest::newRow("43 characters") << "1226111ABC34501DE35550010000013361714407494" << false;
    }

    void accessKeys()
    {
        QFETCH(QString, key);
        QFETCH(bool, valid);
        QCOMPARE(accesskey::hasValidCheckDigit(key), valid);
    }

    // Typed texts: any case, any punctuation; the stored form comes out.
    void parse_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored"); // empty: refused
        QTest::addColumn<bool>("cpf");
        // Punctuation is dropped and letters are upper-cased before the check digits are tested.
        QTest::newRow("punctuated alphanumeric, lower case") << "12.abc.345/01de-35" << "12ABC34501DE35" << false;
        QTest::newRow("alphanumeric, wrong check digits") << "12ABC34501DE36" << "" << false;
        QTest::newRow("alphanumeric, short") << "2ABC34501DE35" << "" << false;
        QTest::newRow("numeric CNPJ, punctuated") << "11.222.333/0001-81" << "11222333000181" << false;
        // Eleven digits that are valid only as a CNPJ are padded to 14, as in
        // kindPaddingAndPunctuation.
        QTest::newRow("three leading zeros lost") << "12345000165" << "00012345000165" << false;
        QTest::newRow("CPF") << "111.444.777-35" << "11144477735" << true;
        QTest::newRow("CPF leading zero lost") << "1234567890" << "01234567890" << true;
        // More than 14 digits is refused rather than cut short.
        QTest::newRow("15 digits") << "112223330001810" << "" << false;
        // Only spaces and punctuation leave nothing to read, so the text is refused.
        QTest::newRow("nothing") << " ./- " << "" << false;
    }

    void parse()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(bool, cpf);
        const std::optional<CpfCnpj> c = CpfCnpj::parse(typed);
        // A value is expected exactly when the row names a stored text.
        QCOMPARE(c.has_value(), !stored.isEmpty());
        if (!c)
            return;
        QCOMPARE(c->text(), stored);
        QCOMPARE(c->isCpf(), cpf);
        // The stored text alone must rebuild an equal value, so parse keeps nothing beyond that
        // text.
        QCOMPARE(CpfCnpj::fromStored(stored), *c);
        // The trip through the packed code must give back the same stored text.
        QCOMPARE(CpfCnpj::fromCode(c->code()).text(), stored);
    }

    void punctuationWithLetters()
    {
        // Letters take the same places as digits in the 2.3.3/4-2 grouping.
        QCOMPARE(CpfCnpj::fromText(u"12ABC34501DE35").formatted(), QStringLiteral("12.ABC.345/01DE-35"));
        // The free function upper-cases letters as it punctuates.
        QCOMPARE(cpfcnpj::formatted(u"12abc34501de35"), QStringLiteral("12.ABC.345/01DE-35"));
        QVERIFY(!cpfcnpj::isCpf(u"12ABC34501DE35"));
        QVERIFY(CpfCnpj::fromText(u"12ABC34501DE35").isAlphanumeric());
        QVERIFY(!CpfCnpj::fromText(u"11222333000181").isAlphanumeric());
    }

    // The eight-byte form keeps every stored text (numeric CNPJs whatever their check digits) and orders
    // as the texts do; a CPF against a CNPJ by text.
    void packedFormKeepsTextAndOrder()
    {
        // Fixed cases cover both lengths at all zeros and all nines, leading zeros, a numeric CNPJ
        // with wrong check digits, and letters at the start, at the end and just before the check
        // digits.
        QStringList texts = {"00000000000000", "00000000000191", "00012345000165", "11222333000181", "11222333000182",
                             "12ABC34501DE35", "99999999999999", "A0000000000032", "ZZZZZZZZZZZZ62", "00000000000A04",
                             "12345678901A64", "00000000000",    "01234567890",    "11144477735",    "12345678901",
                             "99999999999"};
        // 200 more 14-character texts bring the list to 216, so the pair loop below makes 46,656
        // comparisons.
        for (int i = 0; i < 200; ++i) {
            // Random alphanumeric prefixes, their check digits computed.
            QString p;
            for (int j = 0; j < 12; ++j)
                p += QChar(u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[(i * 7919 + j * 104729 + i * j * 31) % 36]);
            // The check digits come back as a number, so rightJustified restores a leading zero: 5
            // becomes "05".
            texts << p + QString::number(cpfcnpj::cnpjCheckDigits(p)).rightJustified(2, QLatin1Char('0'));
        }
        QList<CpfCnpj> values;
        for (const QString &t : std::as_const(texts)) {
            const CpfCnpj c = CpfCnpj::fromStored(t);
            QVERIFY2(!c.isNull(), qPrintable(t));
            // Every text, including a numeric CNPJ with wrong check digits, must survive the trip
            // through code().
            QCOMPARE(CpfCnpj::fromCode(c.code()).text(), t);
            // Here length alone decides the kind: 11 characters make a CPF and 14 a CNPJ.
            QCOMPARE(c.isCpf(), t.size() == 11);
            values << c;
        }
        for (int a = 0; a < values.size(); ++a) {
            for (int b = 0; b < values.size(); ++b) {
                // QString::compare orders by UTF-16 code unit, so digits sort before capital
                // letters.
                const int byText = texts[a].compare(texts[b]);
                const auto byValue = values[a] <=> values[b];
                // Only the signs are compared: less, equal and greater must agree between text
                // order and value order, including for a CPF against a CNPJ.
                QVERIFY2((byText < 0) == (byValue < 0) && (byText == 0) == (byValue == 0), qPrintable(texts[a] + " " + texts[b]));
                // Raw codes are compared only within one kind, CPF against CPF or CNPJ against
                // CNPJ, and there their order must match the text order.
                if (values[a].isCpf() == values[b].isCpf())
                    QCOMPARE(values[a].code() < values[b].code(), byText < 0);
            }
        }
    }
};

// Builds a main that runs the slots without a GUI application.
QTEST_GUILESS_MAIN(TestCpfCnpj)
#include "tst_cpfcnpj.moc"
