/*
 * Tests the signature check that readNFeText runs when its options are {true}, as checkOf does.
 * The check is compared with the xmlsec1 command on the same bytes, and hostile variants must give
 * an expected SignatureState and reason. initTestCase builds the single signed nfeProc in m_signed
 * and its key in m_key, which every later slot copies and edits by byte replacement. The tests
 * need the test certificates and an xmlsec1 executable on the path.
 */
#include "documents/nfereader.h"
#include "documents/nfesignature.h"
#include "support/nfegen.h"
#include "support/nfesigning.h"
#include "support/testcerts.h"
#include "support/testenv.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace kesta;
using documents::SignatureState;

// Registers SignatureState so that QTest can use it as a column type in hostile_data.
Q_DECLARE_METATYPE(kesta::documents::SignatureState)

namespace {

// Runs xmlsec1 --verify with the test CA trusted. It registers Id as the ID attribute of infNFe in
// the NFe namespace, so that a reference URI of "#NFe..." resolves. Output merges stdout and
// stderr. The result is the exit code (0 means verified), or -1 on a 30-second timeout or an
// abnormal exit.
int xmlsecVerify(const QString &path, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("xmlsec1"), {QStringLiteral("--verify"), QStringLiteral("--id-attr:Id"),
                                        QStringLiteral("http://www.portalfiscal.inf.br/nfe:infNFe"), QStringLiteral("--trusted-pem"),
                                        test::testCert(QStringLiteral("ca.crt")), path});
    if (!p.waitForFinished(30000))
        return -1;
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Reads with the check enabled and returns the signature result of document index. If the read
// fails or there are too few documents, it returns NotChecked with "sem documento" or the read's
// error message, so a test expecting Valid or Invalid fails and shows why.
documents::SignatureCheck checkOf(const QByteArray &text, int index = 0)
{
    auto docs = documents::readNFeText(text, {true});
    if (!docs || docs->size() <= index)
        return {SignatureState::NotChecked, docs ? QStringLiteral("sem documento") : docs.error().message};
    return docs->at(index).signature;
}

// Returns the span from the first open to the first close after it, both markers included, or
// empty if either is absent. For example, between("a<b>x</b>", "<b>", "</b>") gives "<b>x</b>".
QByteArray between(const QByteArray &text, const QByteArray &open, const QByteArray &close)
{
    const qsizetype from = text.indexOf(open);
    const qsizetype to = text.indexOf(close, from);
    return from < 0 || to < 0 ? QByteArray() : text.mid(from, to + close.size() - from);
}

// text is taken by value, so replace() changes every occurrence in the copy and the caller's array
// stays as it was.
QByteArray replaced(QByteArray text, const QByteArray &before, const QByteArray &after)
{
    return text.replace(before, after);
}

} // namespace

class TestNFeSignature : public QObject
{
    Q_OBJECT

private:
    QByteArray m_signed; // an nfeProc signed by the test PKI's ecnpj, digVal set
    // The key of the signing recipe, used to build exact Id and URI strings to find in m_signed.
    QString m_key;

private slots:
    // Runs once before all slots, and stops the run at once when no test certificates are
    // available.
    void initTestCase()
    {
        QVERIFY2(!test::testCertsDir().isEmpty(), "test certificates not available");
        test::NFeRecipe recipe;
        recipe.items = 3;
        m_key = test::nfeKey(recipe);
        m_signed = test::signedNFeFile(recipe);
        QVERIFY(!m_signed.isEmpty());
    }

    // The check agrees with the xmlsec1 command on the signed file and on the same file changed.
    void agreesWithXmlsec1()
    {
        test::TestEnv env;
        // Putting "1" in front of the total changes the signed infNFe content, so both xmlsec1 and
        // the check must reject it.
        const QByteArray tampered = replaced(m_signed, "<vNF>", "<vNF>1");
        for (const auto &[name, text, valid] : {std::tuple{"signed.xml", m_signed, true}, std::tuple{"tampered.xml", tampered, false}}) {
            const QString path = env.path(QString::fromLatin1(name));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(text) == text.size());
            f.close();
            QString output;
            // Exit code 0 from xmlsec1 must coincide with the row being valid, and the check must
            // give a reason exactly when it is not Valid.
            QCOMPARE(xmlsecVerify(path, &output) == 0, valid);
            const documents::SignatureCheck check = checkOf(text);
            QCOMPARE(check.state, valid ? SignatureState::Valid : SignatureState::Invalid);
            QVERIFY2(valid == check.reason.isEmpty(), qPrintable(check.reason));
        }
        // Read without the check, nothing is said of the signature.
        auto plain = documents::readNFeText(m_signed);
        QVERIFY(plain.ok());
        QCOMPARE(plain->first().signature.state, SignatureState::NotChecked);
    }

    // A signed note among others, under a wrapper that declares the namespace for it and indents
    // them: each note gets its own answer.
    void eachDocumentOfAFile()
    {
        test::NFeRecipe other;
        other.nNF = 77;
        // Starting at "<nfeProc" drops the XML declaration so that the proc can sit inside the
        // wrapper.
        const QByteArray proc = m_signed.mid(m_signed.indexOf("<nfeProc"));
        // mid(0) gives a copy, so replace() edits it rather than proc. The bare proc then relies
        // on the wrapper's default namespace.
        const QByteArray bare = proc.mid(0).replace(" xmlns=\"http://www.portalfiscal.inf.br/nfe\"", "");
        // Three notes in order: the signed one, an unsigned one (Missing), and the signed one with
        // its total changed (Invalid).
        const QByteArray file = "<?xml version=\"1.0\"?>\n<lote xmlns=\"http://www.portalfiscal.inf.br/nfe\">\n  " + bare + "\n  "
                                + test::nfeFile(other).mid(38) + "\n  " + replaced(bare, "<vNF>", "<vNF>9") + "\n</lote>\n";
        auto docs = documents::readNFeText(file, {true});
        QVERIFY2(docs.ok(), qPrintable(docs.ok() ? QString() : docs.error().message));
        QCOMPARE(docs->size(), 3);
        QCOMPARE(docs->at(0).signature.state, SignatureState::Valid);
        QCOMPARE(docs->at(1).signature.state, SignatureState::Missing);
        QCOMPARE(docs->at(2).signature.state, SignatureState::Invalid);
    }

    // Texts that differ but canonicalize alike (or not): the check says what xmlsec1 says of each.
    void sameAnswerAsXmlsec1_data()
    {
        // Each row is a variant of m_signed. Whatever xmlsec1 decides for it is the expected
        // answer, valid or not.
        QTest::addColumn<QByteArray>("text");
        const QByteArray s = m_signed;
        // The exact opening tag of infNFe. The QVERIFY makes sure the attribute-reordering row
        // below really finds its target.
        const QByteArray start = "<infNFe versao=\"4.00\" Id=\"NFe" + m_key.toLatin1() + "\">";
        QVERIFY(s.contains(start));
        QTest::newRow("comment") << replaced(s, "<ide>", "<ide><!-- obs -->");
        QTest::newRow("processing instruction") << replaced(s, "<ide>", "<ide><?pi x?>");
        QTest::newRow("character reference") << replaced(s, "<xNome>CLIENTE", "<xNome>&#67;LIENTE");
        QTest::newRow("CDATA") << replaced(s, "<xNome>CLIENTE EXEMPLO SA</xNome>", "<xNome><![CDATA[CLIENTE EXEMPLO SA]]></xNome>");
        QTest::newRow("markup in CDATA") << replaced(s, "<xNome>CLIENTE EXEMPLO SA</xNome>", "<xNome><![CDATA[CLIENTE <&> \"SA\"]]></xNome>");
        QTest::newRow("namespace declared again") << replaced(s, "<ide>", "<ide xmlns=\"http://www.portalfiscal.inf.br/nfe\">");
        QTest::newRow("prefix declared") << replaced(s, "<ide>", "<ide xmlns:x=\"urn:x\">");
        QTest::newRow("attribute of a namespace") << replaced(s, "<ide>", "<ide xmlns:x=\"urn:x\" x:a=\"1\">");
        QTest::newRow("attributes reordered, other quotes")
            << replaced(s, start, "<infNFe Id='NFe" + m_key.toLatin1() + "'   versao='4.00' >");
        // The attribute value carries encoded newline, tab, quote and '<' characters.
        QTest::newRow("attribute with breaks") << replaced(s, "<det nItem=\"1\">", "<det nItem=\"1\" x=\"a&#10;b&#9;&quot;&lt;\">");
        QTest::newRow("text with carriage return") << replaced(s, "<xNome>CLIENTE", "<xNome>&#13;CLIENTE");
        QTest::newRow("prefixed NF-e elements")
            << replaced(replaced(s, "<ide>", "<n:ide xmlns:n=\"http://www.portalfiscal.inf.br/nfe\">"), "</ide>", "</n:ide>");
    }

    void sameAnswerAsXmlsec1()
    {
        QFETCH(QByteArray, text);
        test::TestEnv env;
        const QString path = env.path(QStringLiteral("variant.xml"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(text) == text.size());
        f.close();
        QString output;
        const int code = xmlsecVerify(path, &output);
        // A negative code means xmlsec1 timed out or did not exit normally, which leaves no answer
        // to compare with.
        QVERIFY(code >= 0);
        const documents::SignatureCheck check = checkOf(text);
        QVERIFY(check.state != SignatureState::NotChecked);
        QVERIFY2((check.state == SignatureState::Valid) == (code == 0), qPrintable(check.reason + QLatin1Char('\n') + output));
    }

    void hostile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<SignatureState>("state");
        QTest::addColumn<QString>("reason");
        const QByteArray s = m_signed;
        const QByteArray inf = between(s, "<infNFe", "</infNFe>");
        const QByteArray signature = between(s, "<Signature", "</Signature>");
        const QByteArray certificate = between(s, "<X509Certificate>", "</X509Certificate>");
        const QByteArray reference = between(s, "<Reference", "</Reference>");
        QVERIFY(!inf.isEmpty() && !signature.isEmpty() && !certificate.isEmpty() && !reference.isEmpty());
        // between keeps the tags: mid(13) drops "<DigestValue>" (13 characters) and chopped(14)
        // drops "</DigestValue>" (14), leaving the bare digest. The same is done below with 16 and
        // 17 for SignatureValue.
        const QByteArray digest = between(s, "<DigestValue>", "</DigestValue>").mid(13).chopped(14);
        const QByteArray value = between(s, "<SignatureValue>", "</SignatureValue>").mid(16).chopped(17);

        QTest::newRow("unsigned") << test::nfeFile(test::NFeRecipe()) << SignatureState::Missing << "não tem assinatura";
        QTest::newRow("content changed") << replaced(s, "<xNome>CLIENTE", "<xNome>OUTRO CLIENTE") << SignatureState::Invalid << "alterado";
        QTest::newRow("digVal differs") << replaced(s, "<digVal>" + digest, "<digVal>q1w2e3r4t5y6u7i8o9p0a1s2d3f=") << SignatureState::Invalid
                                        << "digVal";
        QTest::newRow("protocol of another note")
            << replaced(s, "<chNFe>" + m_key.toLatin1(), "<chNFe>" + m_key.left(43).toLatin1() + "0") << SignatureState::Invalid << "outra NF-e";
        QByteArray otherValue = value;
        // Byte 10 of the signature value is set to 'A', or to 'B' when it is already 'A', so it
        // always changes.
        otherValue[10] = otherValue[10] == 'A' ? 'B' : 'A';
        QTest::newRow("signature value changed") << replaced(s, value, otherValue) << SignatureState::Invalid << "SignatureValue";
        // The certificate is swapped for one taken from a file signed with the ecpf key, so the
        // signature value no longer verifies against the key shown.
        QTest::newRow("signed by another key") << replaced(s, certificate, between(test::signedNFeFile(test::NFeRecipe(), QStringLiteral("ecpf")),
                                                                                 "<X509Certificate>", "</X509Certificate>"))
                                               << SignatureState::Invalid << "SignatureValue";
        QTest::newRow("no certificate") << replaced(s, certificate, "") << SignatureState::Invalid << "X509Certificate";
        QTest::newRow("unreadable certificate") << replaced(s, certificate, "<X509Certificate>QUJD</X509Certificate>")
                                                << SignatureState::Invalid << "ilegível";
        // 1500 × 1024 = 1536000 base64 characters in the certificate must be refused as too large.
        QTest::newRow("huge base64") << replaced(s, certificate, "<X509Certificate>" + QByteArray(1500 * 1024, 'A') + "</X509Certificate>")
                                     << SignatureState::Invalid << "grande demais";
        QTest::newRow("two signatures") << replaced(s, "</Signature>", "</Signature>" + signature) << SignatureState::Invalid
                                        << "2 assinaturas";
        QTest::newRow("two infNFe") << replaced(s, "</infNFe>", "</infNFe>" + inf) << SignatureState::Invalid << "2 grupos infNFe";
        // Wrapping: the signed infNFe kept inside the signature (same Id) while the note read is another.
        QTest::newRow("signed element moved")
            << replaced(replaced(s, "</KeyInfo>", "</KeyInfo><Object>" + inf + "</Object>"), "<vNF>", "<vNF>9")
            << SignatureState::Invalid << "alterado";
        QTest::newRow("reference to another element")
            << replaced(replaced(s, "URI=\"#NFe" + m_key.toLatin1(), "URI=\"#outro"), "</KeyInfo>",
                        "</KeyInfo><Object>" + replaced(inf, "Id=\"NFe" + m_key.toLatin1(), "Id=\"outro") + "</Object>")
            << SignatureState::Invalid << "não se refere ao infNFe";
        // xml:id on the NFe gives a second element the same Id as infNFe, so the reference is no
        // longer unique.
        QTest::newRow("Id declared by another element")
            << replaced(s, "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"",
                        "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" xml:id=\"NFe" + m_key.toLatin1() + "\"")
            << SignatureState::Invalid << "declara o Id";
        // A reference outside the document is not accepted as pointing at the infNFe.
        QTest::newRow("outside reference") << replaced(s, "URI=\"#NFe" + m_key.toLatin1(), "URI=\"http://127.0.0.1:9/nfe.xml")
                                           << SignatureState::Invalid << "não se refere ao infNFe";
        QTest::newRow("two references") << replaced(s, "</Reference>", "</Reference>" + reference) << SignatureState::Invalid
                                        << "2 referências";
        QTest::newRow("extra transform")
            << replaced(s, "</Transforms>", "<Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><XPath>1</XPath></Transform></Transforms>")
            << SignatureState::Invalid << "transformações";
        QTest::newRow("other method") << replaced(s, "xmldsig#rsa-sha1", "xmldsig-more#rsa-sha256") << SignatureState::Invalid
                                      << "método de assinatura";
        // Signed as the standard asks, but by another company's certificate (the key's issuer root differs).
        test::NFeRecipe foreign;
        foreign.emitCnpj = QStringLiteral("99888777000105");
        QTest::newRow("another company's certificate") << test::signedNFeFile(foreign) << SignatureState::Invalid
                                                       << "certificado de outra empresa (CNPJ 11222333000181; o emitente é 99888777000105)";
        // A branch of the same company (same root) and an alphanumeric CNPJ read from the certificate's
        // alternative name: both the issuer's own.
        test::NFeRecipe branch;
        // 11222333000262 shares the root 11222333 with the certificate's 11222333000181, so the
        // signature is Valid.
        branch.emitCnpj = QStringLiteral("11222333000262");
        QTest::newRow("a branch of the certificate's company") << test::signedNFeFile(branch) << SignatureState::Valid << "";
        test::NFeRecipe alfa;
        alfa.emitCnpj = QStringLiteral("12ABC34501DE35");
        QTest::newRow("alphanumeric issuer, its own certificate") << test::signedNFeFile(alfa, QStringLiteral("ecnpj-alfa"))
                                                                 << SignatureState::Valid << "";
    }

    // Changed, wrapped and malformed signatures: each a clear answer, none taken for valid.
    void hostile()
    {
        QFETCH(QByteArray, text);
        QFETCH(SignatureState, state);
        QFETCH(QString, reason);
        const documents::SignatureCheck check = checkOf(text);
        QVERIFY2(check.state == state, qPrintable(QStringLiteral("%1: %2").arg(int(check.state)).arg(check.reason)));
        QVERIFY2(check.reason.contains(reason), qPrintable(check.reason));
    }
};

// Defines main with a QCoreApplication, and the .moc include serves the Q_OBJECT class declared in
// this file.
QTEST_GUILESS_MAIN(TestNFeSignature)
#include "tst_nfesignature.moc"
