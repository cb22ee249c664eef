// Reading certificates: the subject rules, the Windows subject string, serials, expiry.

#include "common/clock.h"
#include "companies/certificatecontext.h"
#include "companies/certificatestore.h"
#include "companies/x509util.h"
#include "support/testcerts.h"

#include <QFile>
#include <QTest>

#include <openssl/x509.h>

using namespace kesta;
using namespace kesta::companies;

class TstCertificate : public QObject
{
    Q_OBJECT

private:
    // Reads <name>.crt from the test certificates and describes it. A missing file or an
    // unreadable PEM gives a default CertificateInfo, which the tests detect with isNull.
    static CertificateInfo infoOf(const QString &name)
    {
        QFile f(test::testCert(name + QStringLiteral(".crt")));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        auto info = describePemCertificate(f.readAll());
        return info ? *info : CertificateInfo {};
    }

private slots:
    void subjectRules_data()
    {
        // Columns hold the whole subject, then what GetCNPJCert, GetUFCert and RazaoSocial must
        // extract from it.
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("cnpj");
        QTest::addColumn<QString>("uf");
        QTest::addColumn<QString>("holder");

        QTest::newRow("e-CNPJ") << "CN=EMPRESA TESTE LTDA:11222333000181, OU=RFB e-CNPJ A1, O=ICP-Brasil, L=SAO PAULO, S=SP, C=BR"
                                << "11222333000181"
                                << "SP"
                                << "EMPRESA TESTE LTDA";
        // After the colon the 14-character window is "11144477735, O", and only the 11 digits
        // before the comma come out.
        QTest::newRow("e-CPF, comma caught in the 14 characters") << "CN=FULANO DE TAL:11144477735, OU=RFB e-CPF A1, S=MG, C=BR"
                                                                  << "11144477735"
                                                                  << "MG"
                                                                  << "FULANO DE TAL";
        // The characters are kept as written, zeros included.
        QTest::newRow("CNPJ with leading zeros keeps them") << "CN=EMPRESA ANTIGA S A:00012345000165, S=RJ"
                                                            << "00012345000165"
                                                            << "RJ"
                                                            << "EMPRESA ANTIGA S A";
        // Without a colon in the common name there is no CPF/CNPJ, and the holder runs up to the
        // next comma.
        QTest::newRow("no colon: holder up to the comma")
            << "E=joao@example.com, CN=JOAO DA SILVA, OU=Internet Banking, O=Banco Exemplo S.A., S=PR, C=BR"
            << ""
            << "PR"
            << "JOAO DA SILVA";
        // Only the value after CN= is searched for the colon, so a colon earlier in the subject is
        // ignored.
        QTest::newRow("colon only before CN does not count") << "OU=X:12345678901234, CN=NOME"
                                                             << ""
                                                             << ""
                                                             << "NOME";
        QTest::newRow("colon in a later element is not the common name's") << "CN=NOME, OU=RFB:99887766000155, S=SP"
                                                                           << ""
                                                                           << "SP"
                                                                           << "NOME";
        // The quotes are removed, and the comma inside them belongs to the holder.
        QTest::newRow("quoted common name with a comma") << "CN=\"EMPRESA, LTDA:11222333000181\", S=SP"
                                                         << "11222333000181"
                                                         << "SP"
                                                         << "EMPRESA, LTDA";
        // Characters after the 14th are cut off.
        QTest::newRow("only 14 characters are read") << "CN=A:1234567890123456789"
                                                     << "12345678901234"
                                                     << ""
                                                     << "A";
        // Fewer than 14 characters after the colon come back as they are, unchecked.
        QTest::newRow("short tail") << "CN=A:123"
                                    << "123"
                                    << ""
                                    << "A";
        // Without a CN= element the holder and the CPF/CNPJ are empty, but the UF is still found.
        QTest::newRow("no CN") << "OU=A:123, S=SP"
                               << ""
                               << "SP"
                               << "";
        QTest::newRow("empty") << ""
                               << ""
                               << ""
                               << "";
        // An S= element at the very end with a one-character value is still read.
        QTest::newRow("state at the very end") << "CN=A, S=S"
                                               << ""
                                               << "S"
                                               << "A";
        // Without a comma the holder runs to the end of the subject.
        QTest::newRow("holder to the end") << "CN=SOMENTE NOME"
                                           << ""
                                           << ""
                                           << "SOMENTE NOME";
    }
    void subjectRules()
    {
        QFETCH(QString, subject);
        QTEST(GetCNPJCert(subject), "cnpj");
        QTEST(GetUFCert(subject), "uf");
        QTEST(RazaoSocial(subject), "holder");
    }

    // What the generated certificates read as: the exact Windows subject string and serial.
    void generatedCertificates_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("cnpj");
        QTest::addColumn<QString>("uf");
        QTest::addColumn<QString>("owner");

        const QString rfb = QStringLiteral("OU=Secretaria da Receita Federal do Brasil - RFB");
        QTest::newRow("ecnpj") << "ecnpj"
                               << "0A1B2C3D4E5F6071"
                               << "CN=EMPRESA TESTE LTDA:11222333000181, OU=RFB e-CNPJ A1, " + rfb
                + ", O=ICP-Brasil, L=SAO PAULO, S=SP, C=BR"
                               << "11222333000181"
                               << "SP"
                               << "CNPJ: 11.222.333/0001-81";
        // Two OU elements in one subject are kept in their order.
        QTest::newRow("ecpf") << "ecpf"
                              << "4D00000000000004"
                              << "CN=FULANO DE TAL:11144477735, OU=(EM BRANCO), OU=RFB e-CPF A1, " + rfb
                + ", O=ICP-Brasil, L=BELO HORIZONTE, S=MG, C=BR"
                              << "11144477735"
                              << "MG"
                              << "CPF: 111.444.777-35";
        // With no CPF/CNPJ in the subject, the owner text falls back to a zeroed CPF.
        QTest::newRow("bank") << "bank"
                              << "5E00000000000005"
                              << "E=joao@example.com, CN=JOAO DA SILVA, OU=Internet Banking, O=Banco Exemplo S.A., L=CURITIBA, S=PR, C=BR"
                              << ""
                              << "PR"
                              << "000.000.000-00";
        QTest::newRow("zeros") << "ecnpj-zeros"
                               << "3C00000000000003"
                               << "CN=EMPRESA ANTIGA S A:00012345000165, OU=RFB e-CNPJ A1, O=ICP-Brasil, L=RIO DE JANEIRO, S=RJ, C=BR"
                               << "00012345000165"
                               << "RJ"
                               << "CNPJ: 00.012.345/0001-65";
    }
    void generatedCertificates()
    {
        QFETCH(QString, name);
        const CertificateInfo info = infoOf(name);
        // A missing .crt file shows up as a null info, and the message says how the files are
        // produced.
        QVERIFY2(!info.isNull(), "certificate missing: run make-certs.sh");
        QTEST(info.serial, "serial");
        QTEST(info.subject, "subject");
        QTEST(info.cpfCnpj, "cnpj");
        QTEST(info.uf, "uf");
        // An 11-character CPF/CNPJ gives "CPF: " and a 14-character one gives "CNPJ: ", each
        // followed by the punctuated number.
        QTEST(certificateOwnerText(info), "owner");
        QCOMPARE(info.issuer, QStringLiteral("CN=AC KESTA TESTE RAIZ, OU=Testes KESTA, O=ICP-Brasil, C=BR"));
        QVERIFY(info.kind.isEmpty()); // a listing never determines the kind
        // Validity dates are handed out in local time.
        QCOMPARE(info.notAfter.timeSpec(), Qt::LocalTime);
    }

    void expiredDates()
    {
        const CertificateInfo expired = infoOf(QStringLiteral("ecnpj-expired"));
        // The expected UTC instants are converted to local time, so the comparison holds in any
        // time zone.
        QCOMPARE(expired.notAfter, QDateTime(QDate(2021, 1, 1), QTime(0, 0), Qt::UTC).toLocalTime());
        QCOMPARE(expired.notBefore, QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC).toLocalTime());
        // Both checks use the real current time.
        QVERIFY(isExpired(expired, QDateTime::currentDateTime()));
        QVERIFY(!isExpired(infoOf(QStringLiteral("ecnpj")), QDateTime::currentDateTime()));
    }

    // Windows quoting and multi-valued elements, on names built here.
    void windowsNameForm_data()
    {
        QTest::addColumn<QStringList>("entries"); // "TYPE=value" least specific first; "+TYPE=value" joins the previous one
        QTest::addColumn<QString>("expected");
        // The comma in the value forces quotes, and the entries come out most specific first, the
        // reverse of the order they were added.
        QTest::newRow("comma quoted") << QStringList { "C=BR", "CN=EMPRESA, LTDA:11222333000181" }
                                      << "CN=\"EMPRESA, LTDA:11222333000181\", C=BR";
        // Inner quotes are doubled inside the surrounding quotes.
        QTest::newRow("inner quote doubled") << QStringList { "CN=A \"B\" = C" } << "CN=\"A \"\"B\"\" = C\"";
        // A value that starts with a blank is quoted.
        QTest::newRow("leading blank quoted") << QStringList { "O= X" } << "O=\" X\"";
        // The values of one multi-valued element are joined by " + " in the order they were added.
        QTest::newRow("multi-valued") << QStringList { "C=BR", "OU=A", "+CN=B" } << "OU=A + CN=B, C=BR";
        // ST is written as S, UTF-8 text is kept, and an OID with no short name gets the "OID."
        // prefix.
        QTest::newRow("utf8 and unknown oid") << QStringList { "ST=São Paulo", "2.5.4.97=VATBR-1" } << "OID.2.5.4.97=VATBR-1, S=São Paulo";
        // street, title and GN are written as STREET, T and G.
        QTest::newRow("street title given surname")
            << QStringList { "street=Rua A", "title=Dir", "GN=Ana", "SN=Silva" } << "SN=Silva, G=Ana, T=Dir, STREET=Rua A";
    }
    void windowsNameForm()
    {
        QFETCH(QStringList, entries);
        X509_NAME *name = X509_NAME_new();
        for (QString e : entries) {
            const bool join = e.startsWith(QLatin1Char('+'));
            if (join)
                e.remove(0, 1);
            // Each entry is split at its first =, and the value keeps any later ones.
            const QByteArray type = e.section(QLatin1Char('='), 0, 0).toUtf8();
            const QByteArray value = e.section(QLatin1Char('='), 1).toUtf8();
            // A loc of -1 appends the entry. A set of -1 adds it to the previous element, making
            // that element multi-valued, while 0 starts a new element.
            QVERIFY(X509_NAME_add_entry_by_txt(name, type.constData(), MBSTRING_UTF8,
                                               reinterpret_cast<const unsigned char *>(value.constData()), -1, -1, join ? -1 : 0));
        }
        const QString text = detail::windowsName(name);
        // The name is freed once its text is taken, before the check that can end the slot.
        X509_NAME_free(name);
        QTEST(text, "expected");
    }

    // "Apenas Certificado Válidos": later than today at midnight, and a CPF/CNPJ in the subject.
    void listedAsValid_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QDateTime>("notAfter");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("expired");
        const QString company = QStringLiteral("CN=EMPRESA:11222333000181, S=SP");
        // Each expiry below is checked against a clock fixed at 09:30 on this day.
        const QDate today(2026, 5, 10);
        // Later than today's midnight, so listed, and still ahead of 09:30, so not expired.
        QTest::newRow("today 23:59") << company << QDateTime(today, QTime(23, 59)) << true << false;
        // One second after midnight is still later than it, so listed, but it is already before
        // 09:30, so expired.
        QTest::newRow("today 00:00:01") << company << QDateTime(today, QTime(0, 0, 1)) << true << true;
        // Exactly midnight is not later than midnight, so not listed.
        QTest::newRow("today midnight") << company << QDateTime(today, QTime(0, 0)) << false << true;
        QTest::newRow("yesterday 23:59") << company << QDateTime(today.addDays(-1), QTime(23, 59)) << false << true;
        QTest::newRow("next year") << company << QDateTime(today.addYears(1), QTime(12, 0)) << true << false;
        // Far from expiry but with no colon in the common name, hence no CPF/CNPJ: not listed, and
        // not expired.
        QTest::newRow("no colon in CN") << "CN=JOAO DA SILVA, S=PR" << QDateTime(today.addYears(1), QTime(12, 0)) << false << false;
    }
    void listedAsValid()
    {
        QFETCH(QString, subject);
        QFETCH(QDateTime, notAfter);
        // FixedClock pins now(), so the midnight boundary does not depend on when the test runs.
        FixedClock clock(QDateTime(QDate(2026, 5, 10), QTime(9, 30)));
        CertificateInfo info;
        info.subject = subject;
        info.notAfter = notAfter;
        // Listing compares against today's midnight, while expiry compares against the exact time,
        // which is why the two columns differ in the 00:00:01 row.
        QTEST(isListedAsValid(info, clock.now()), "listed");
        QTEST(isExpired(info, clock.now()), "expired");
    }

    void labelText()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); // whatever the system locale: dd/mm/aaaa
        const CertificateInfo info = infoOf(QStringLiteral("ecnpj-zeros"));
        const QStringList lines = certificateLabelText(info).split(QLatin1Char('\n'));
        // Four lines: holder, punctuated CPF/CNPJ with its zeros, expiry date and UF. Every line
        // after the first starts with four spaces.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QStringLiteral("Certificado para utilização: EMPRESA ANTIGA S A"));
        QCOMPARE(lines[1], QStringLiteral("    Cpf/Cnpj: 00.012.345/0001-65"));
        QCOMPARE(lines[2], QStringLiteral("    Vencimento Certificado: ") + info.notAfter.date().toString(QStringLiteral("dd/MM/yyyy")));
        QCOMPARE(lines[3], QStringLiteral("    UF: RJ"));
    }

    void serialNormalisation()
    {
        // Inner and outer blanks and the tab are removed, and hex letters are upper-cased.
        QCOMPARE(normalizedSerial(QStringLiteral(" 0a 1b2c3d4e5f6071\t")), QStringLiteral("0A1B2C3D4E5F6071"));
        // An empty serial stays empty.
        QCOMPARE(normalizedSerial(QString()), QString());
    }
};

QTEST_GUILESS_MAIN(TstCertificate)
#include "tst_certificate.moc"
