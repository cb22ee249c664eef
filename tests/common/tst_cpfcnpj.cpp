#include "common/cpfcnpj.h"

#include <QTest>

using namespace kesta;

class TestCpfCnpj : public QObject
{
    Q_OBJECT

private slots:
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
        QTest::newRow("cnpj three zeros padded") << "00012345000165" << false << "00012345000165" << "00.012.345/0001-65";
        // Both readings valid: the length rule decides.
        QTest::newRow("both valid short") << "191" << true << "00000000191" << "000.000.001-91";
        // Neither valid: the length rule decides.
        QTest::newRow("neither short") << "12345000195" << true << "12345000195" << "123.450.001-95";
        QTest::newRow("neither long") << "12345678901234" << false << "12345678901234" << "12.345.678/9012-34";
        QTest::newRow("empty") << "" << true << "" << "";
    }

    void kindPaddingAndPunctuation()
    {
        QFETCH(QString, digits);
        QFETCH(bool, cpf);
        QFETCH(QString, padded);
        QFETCH(QString, formatted);
        if (!digits.isEmpty())
            QCOMPARE(cpfcnpj::isCpf(digits), cpf);
        QCOMPARE(cpfcnpj::padded(digits), padded);
        QCOMPARE(cpfcnpj::formatted(digits), formatted);
        if (!digits.isEmpty())
            QCOMPARE(cpfcnpj::formatted(digits.toLongLong()), formatted);
    }

    void checkDigits()
    {
        QVERIFY(cpfcnpj::validCpf(u"11144477735"));
        QVERIFY(!cpfcnpj::validCpf(u"11144477736"));
        QVERIFY(!cpfcnpj::validCpf(u"11111111111"));
        QVERIFY(cpfcnpj::validCnpj(u"11222333000181"));
        QVERIFY(!cpfcnpj::validCnpj(u"11222333000182"));
        QVERIFY(!cpfcnpj::validCnpj(u"1122233300018a"));
        QCOMPARE(cpfcnpj::digitsOnly(u"11.222.333/0001-81"), QStringLiteral("11222333000181"));
    }
};

QTEST_GUILESS_MAIN(TestCpfCnpj)
#include "tst_cpfcnpj.moc"
