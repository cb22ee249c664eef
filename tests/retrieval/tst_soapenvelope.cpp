/*
 * Tests the SOAP helpers: buildEnvelope wraps a payload in a SOAP 1.2 envelope under a named
 * element carrying a default namespace, envelopeBytes turns that text into the bytes sent, and
 * extractResult takes the inner XML of a result element out of an answer. envelopeBytes adds
 * kXmlDeclaration in front unless the text is signed or already declares UTF-8 near its start.
 * extractResult tries the given element names in list order and, on any failure, returns one fixed
 * message followed by the answer itself.
 */
#include "retrieval/soapenvelope.h"

#include <QTest>

using namespace kesta::retrieval;

class TestSoapEnvelope : public QObject
{
    Q_OBJECT

private slots:
    void envelopeIsExact();
    void declarationRule_data();
    void declarationRule();
    void resultElement_data();
    void resultElement();
};

void TestSoapEnvelope::envelopeIsExact()
{
    const QString env = buildEnvelope(QStringLiteral("nfeDadosMsg"), QStringLiteral("urn:ns"), QStringLiteral("<consSitNFe/>"));
    // The whole string is compared, so any change in namespace order, prefixes or spacing fails
    // this test.
    QCOMPARE(env, QStringLiteral("<soap12:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                 "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                                 "xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\"><soap12:Body>"
                                 "<nfeDadosMsg xmlns=\"urn:ns\"><consSitNFe/></nfeDadosMsg></soap12:Body></soap12:Envelope>"));
}

void TestSoapEnvelope::declarationRule_data()
{
    QTest::addColumn<QString>("envelope");
    QTest::addColumn<bool>("prefixed");
    // Plain text, even non-ASCII, gets the declaration in front.
    QTest::newRow("plain") << QStringLiteral("<a>ção</a>") << true;
    // Text containing a Signature element is left as it is, since any prefix would change the
    // signed bytes; the match ignores letter case.
    QTest::newRow("signed, any case") << QStringLiteral("<a><Signature xmlns=\"x\"/></a>") << false;
    QTest::newRow("declares utf-8") << QStringLiteral("<?xml version='1.0' encoding='utf-8'?><a/>") << false;
    // A UTF-8 declaration found only after 60 leading blanks does not count, so the prefix is
    // still added.
    QTest::newRow("declaration after 50 chars")
        << (QString(60, QLatin1Char(' ')) + QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>")) << true;
    // A declaration naming another encoding does not stop the prefix.
    QTest::newRow("declares latin-1") << QStringLiteral("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>") << true;
}

void TestSoapEnvelope::declarationRule()
{
    QFETCH(QString, envelope);
    QFETCH(bool, prefixed);
    const QByteArray bytes = envelopeBytes(envelope);
    // In every row the envelope itself is sent as its UTF-8 bytes, only the prefix differing.
    const QByteArray expected = (prefixed ? QByteArray(kXmlDeclaration) : QByteArray()) + envelope.toUtf8();
    QCOMPARE(bytes, expected);
}

void TestSoapEnvelope::resultElement_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("expected"); // empty: fails

    const QByteArray head = "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>";
    const QByteArray tail = "</soap:Body></soap:Envelope>";
    // Blanks around the result are dropped, while the inner element keeps its own namespace
    // declaration.
    QTest::newRow("plain") << head + "<nfeResultMsg xmlns=\"urn:w\"> <ret xmlns=\"urn:n\"><c>1</c></ret> </nfeResultMsg>" + tail
                           << QStringLiteral("<ret xmlns=\"urn:n\"><c>1</c></ret>");
    // Names are matched by local name and without regard to case, so prefixed and upper-case forms
    // are found.
    QTest::newRow("prefixed") << head + "<ns2:nfeResultMsg xmlns:ns2=\"urn:w\"><ret/></ns2:nfeResultMsg>" + tail << QStringLiteral("<ret/>");
    QTest::newRow("other case") << head + "<NFERESULTMSG><ret/></NFERESULTMSG>" + tail << QStringLiteral("<ret/>");
    // The order of the name list wins over document order: the later element is returned because
    // its name comes first in the list.
    QTest::newRow("preferred name first")
        << head + "<nfeResultMsg><second/></nfeResultMsg><x:nfeDistDFeInteresseResult xmlns:x=\"urn:x\"><first/></x:nfeDistDFeInteresseResult>" + tail
        << QStringLiteral("<first/>");
    // The inner XML is returned as written, with its quoting, double blanks, CDATA and entity
    // references untouched.
    QTest::newRow("text kept byte for byte")
        << head + "<nfeResultMsg><ret a='1'  b=\"2\"><![CDATA[x]]>&amp;</ret></nfeResultMsg>" + tail
        << QStringLiteral("<ret a='1'  b=\"2\"><![CDATA[x]]>&amp;</ret>");
    // An element with only blanks, or self-closed, counts as no result.
    QTest::newRow("empty element") << head + "<nfeResultMsg>  </nfeResultMsg>" + tail << QString();
    QTest::newRow("self-closed") << head + "<nfeResultMsg/>" + tail << QString();
    QTest::newRow("missing") << head + "<other/>" + tail << QString();
    QTest::newRow("not xml") << QByteArray("<html><body>Service Unavailable") << QString();
    QTest::newRow("empty answer") << QByteArray() << QString();
    // A document type declaration makes the answer fail in either letter case, so the entity it
    // defines is never expanded.
    QTest::newRow("dtd refused")
        << QByteArray("<!DOCTYPE a [<!ENTITY e \"x\">]><nfeResultMsg>&e;</nfeResultMsg>") << QString();
    QTest::newRow("dtd in lower case refused")
        << QByteArray("<!doctype a [<!ENTITY e \"x\">]><nfeResultMsg>&e;</nfeResultMsg>") << QString();
}

void TestSoapEnvelope::resultElement()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, expected);
    const auto result = extractResult(answer, {QStringLiteral("nfeDistDFeInteresseResult"), QStringLiteral("nfeResultMsg")});
    if (expected.isEmpty()) {
        QVERIFY(!result.ok());
        QString text = QStringLiteral("Erro ao obter resposta do webservice.");
        // The answer is appended after CRLF only when it is non-empty, so an empty answer yields
        // the bare message.
        if (!answer.isEmpty())
            text += QStringLiteral("\r\n") + QString::fromUtf8(answer);
        QCOMPARE(result.error().message, text);
    } else {
        QVERIFY(result.ok());
        QCOMPARE(*result, expected);
    }
}

QTEST_GUILESS_MAIN(TestSoapEnvelope)
#include "tst_soapenvelope.moc"
