/*
 * Tests SmtpSender::send against a local SMTP test server from the test support code. The tests
 * cover STARTTLS and implicit TLS, login, the stage callback, final failures, the rule that a
 * login without TLS goes only to a loopback host, time-outs with retries, and the checks made
 * before any connection. Each test builds a SmtpServer with serverAt, sends sampleMessage or a
 * changed copy, and reads back what the server parsed and the raw bytes it got. initTestCase
 * points KESTA_CA_FILE at the test CA so the server certificate is accepted; one row of
 * refusesAndFails removes it and restores it after the send.
 */
#include "retrieval/smtpsender.h"

#include "support/smtpserver.h"
#include "support/testcerts.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

using namespace kesta;
using namespace kesta::retrieval;

namespace {

const QString kUser = QStringLiteral("joao@example.com");
// The password holds non-ASCII characters, so the later checks that it is absent from the raw
// message and from error texts cover its UTF-8 bytes too.
const QString kPassword = QStringLiteral("s3nha-ç-de-teste");

// Short delays keep retried failures quick: a 100 ms retry delay, so the elapsed-time limits in
// refusesAndFails and loginOnlyOverTls measure whether a failure was retried.
SmtpServer serverAt(quint16 port, MailTls tls, const QString &user = kUser)
{
    SmtpServer s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    s.user = user;
    s.tls = tls;
    s.connectTimeoutMs = 5000;
    s.responseTimeoutMs = 10000;
    s.retryDelayMs = 100;
    return s;
}

// Bytes no text encoding keeps by accident: every byte value, CR LF and lone CRs, a NUL.
QByteArray binaryAttachment()
{
    // A line holding a single dot would end the SMTP DATA section if sent unescaped, so the
    // attachment must come back byte for byte despite it.
    QByteArray data = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<nfeProc>ação\r\n.\r\n";
    for (int i = 0; i < 256; ++i)
        data.append(char(i));
    // Lone CR and LF bytes would be altered by any step that normalises line ends.
    data.append("\r\r\n\n.\n");
    return data;
}

MailMessage sampleMessage()
{
    MailMessage m;
    // A non-ASCII display name forces the From header into an encoded form, since the headers are
    // checked to be 7-bit.
    m.from = { QStringLiteral("kesta@example.com"), QStringLiteral("Depósito Fiscal Ltda") };
    m.to = { { QStringLiteral("a@example.com"), QStringLiteral("a@example.com") },
             { QStringLiteral("b@example.org"), QStringLiteral("b@example.org") } };
    // The quotes inside this name must be escaped in the header; the parser is expected to return
    // the name without the escaping.
    m.cc = { { QStringLiteral("c@example.com"), QStringLiteral("Contabilidade \"Central\"") } };
    // A Bcc recipient with an empty name must get a RCPT TO but appear nowhere in the message
    // text.
    m.bcc = { { QStringLiteral("oculto@example.net"), QString() } };
    // Long and non-ASCII, so the subject must be encoded and folded to pass the 7-bit and
    // line-length checks and still decode to the same text.
    m.subject = QStringLiteral("Nota Fiscal 1234 – emissão de ação com acentuação e um assunto bem comprido, que passa de uma linha - 2");
    // The body has a line of a single dot and characters beyond Latin-1, and uses bare LF line
    // ends.
    m.body = QStringLiteral("Prezados,\nsegue a nota.\n.\nUma linha que começa com ponto acima; acentos: ãéíõç €.\nAtt.");
    // The test below expects this attachment to arrive with disposition inline, so the final true
    // flag is what it checks.
    m.attachments = { { QStringLiteral("35230511222333000181550010000012341000012345.xml"), "application/xml", binaryAttachment(), true } };
    return m;
}

} // namespace

class TestSmtpSender : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // testCertsDir comes from the support code; an empty path means the certificates are
        // missing and every TLS test would fail.
        QVERIFY(!test::testCertsDir().isEmpty());
        qputenv("KESTA_CA_FILE", test::testCert(QStringLiteral("ca.crt")).toLocal8Bit());
        // Clearing the extra CA list leaves the test CA as the only added trust, so removing
        // KESTA_CA_FILE later really makes the server certificate unknown.
        qunsetenv("KESTA_EXTRA_CA_FILES");
    }

    // The whole message through STARTTLS and a login, read back by an independent MIME parser.
    void sendsThroughStartTls()
    {
        test::SmtpTestServer server;
        QVERIFY(server.start(QStringLiteral("starttls"), kUser, kPassword));
        QList<int> stages;
        const MailMessage m = sampleMessage();
        const Status st
            = SmtpSender().send(serverAt(server.port(), MailTls::StartTls), kPassword, m, [&](MailStage s) { stages.append(int(s)); });
        QVERIFY2(st.ok(), qPrintable(st.ok() ? QString() : st.error().fullText()));
        // Every stage once, in order.
        QList<int> all;
        // The expected list holds kMailStageCount + 1 values, 0 through kMailStageCount, so the
        // callback must report each of these exactly once and in order.
        for (int i = 0; i <= kMailStageCount; ++i)
            all.append(i);
        QCOMPARE(stages, all);

        const QList<test::ReceivedMail> got = server.messages();
        QCOMPARE(got.size(), 1);
        const test::ReceivedMail &r = got.first();
        QVERIFY(r.defects.isEmpty());
        QVERIFY(r.tls);
        QCOMPARE(r.login, kUser);
        QCOMPARE(r.mailFrom, QStringLiteral("kesta@example.com"));
        // Envelope recipients are To, then Cc, then Bcc, each once, in that order.
        QCOMPARE(r.rcptTos,
                 QStringList({ QStringLiteral("a@example.com"), QStringLiteral("b@example.org"), QStringLiteral("c@example.com"),
                               QStringLiteral("oculto@example.net") }));
        QCOMPARE(r.fromList,
                 (QList<QPair<QString, QString>> { { QStringLiteral("Depósito Fiscal Ltda"), QStringLiteral("kesta@example.com") } }));
        QCOMPARE(r.to.size(), 2);
        QCOMPARE(r.to.at(1), (QPair<QString, QString> { QStringLiteral("b@example.org"), QStringLiteral("b@example.org") }));
        QCOMPARE(r.cc,
                 (QList<QPair<QString, QString>> { { QStringLiteral("Contabilidade \"Central\""), QStringLiteral("c@example.com") } }));
        QVERIFY(!r.headerNames.contains(QStringLiteral("Bcc"), Qt::CaseInsensitive));
        // Checking the raw bytes as well as the header names catches the Bcc address leaking into
        // any header or the body.
        QVERIFY(!r.raw.contains("oculto@"));
        QCOMPARE(r.subject, m.subject);
        // The message body arrives with each LF turned into CRLF and is otherwise unchanged.
        QCOMPARE(r.body, QString(m.body).replace(QLatin1String("\n"), QLatin1String("\r\n")));
        QVERIFY(r.headerNames.contains(QStringLiteral("Date")));
        QVERIFY(r.headerNames.contains(QStringLiteral("Message-ID")));
        // Headers are 7-bit and no line is longer than the standard allows.
        const QByteArray head = r.raw.left(r.raw.indexOf("\r\n\r\n"));
        for (char c : head)
            QVERIFY(uchar(c) < 0x80);
        // Splitting on LF leaves the CR at the end of each piece, so 999 bytes plus the LF gives
        // the 1000-octet line limit of SMTP.
        for (const QByteArray &line : r.raw.split('\n'))
            QVERIFY2(line.size() <= 999, line.constData());

        QCOMPARE(r.attachments.size(), 1);
        QCOMPARE(r.attachments.first().fileName, m.attachments.first().fileName);
        QCOMPARE(r.attachments.first().disposition, QStringLiteral("inline"));
        QCOMPARE(r.attachments.first().contentType, QStringLiteral("application/xml"));
        // Byte equality shows the attachment went through a transfer encoding that keeps every
        // byte value, CR and NUL included.
        QCOMPARE(r.attachments.first().data, m.attachments.first().data);

        // The password never travels in the message.
        QVERIFY(!r.raw.contains(kPassword.toUtf8()));
    }

    // Port 465's way: TLS from the first byte.
    void sendsThroughImplicitTls()
    {
        test::SmtpTestServer server;
        QVERIFY(server.start(QStringLiteral("implicit"), kUser, kPassword));
        // No stage callback is passed here; the send must work without one.
        const Status st = SmtpSender().send(serverAt(server.port(), MailTls::Implicit), kPassword, sampleMessage());
        QVERIFY2(st.ok(), qPrintable(st.ok() ? QString() : st.error().fullText()));
        const QList<test::ReceivedMail> got = server.messages();
        QCOMPARE(got.size(), 1);
        QVERIFY(got.first().tls);
        QCOMPARE(got.first().login, kUser);
    }

    // Final failures come back at once with a clear text and send nothing; the password is not in it.
    void refusesAndFails_data()
    {
        QTest::addColumn<QString>("tls");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("trustTestCa");
        QTest::addColumn<QString>("expected");
        // The expected column is a substring of the Portuguese error message, not the whole text.
        QTest::newRow("wrong password") << "starttls" << int(MailTls::StartTls) << "errada" << true
                                        << "recusou o login do usuário \"joao@example.com\"";
        QTest::newRow("no STARTTLS offered") << "none" << int(MailTls::StartTls) << kPassword << true
                                             << "não oferece conexão segura (STARTTLS)";
        QTest::newRow("unknown server certificate") << "starttls" << int(MailTls::StartTls) << kPassword << false << "não foi reconhecido";
        QTest::newRow("refused recipient") << "starttls" << int(MailTls::StartTls) << kPassword << true
                                           << "recusou o destinatário b@example.org";
    }
    void refusesAndFails()
    {
        QFETCH(QString, tls);
        QFETCH(int, mode);
        QFETCH(QString, password);
        QFETCH(bool, trustTestCa);
        QFETCH(QString, expected);
        test::SmtpTestServer server;
        test::SmtpTestServer::Options options;
        options.tls = tls;
        options.user = kUser;
        options.password = kPassword;
        // Only this row makes the server refuse one recipient, chosen by the data tag rather than
        // by a column.
        if (QTest::currentDataTag() == QByteArray("refused recipient"))
            options.refuse = { QStringLiteral("b@example.org") };
        QVERIFY(server.start(options));
        if (!trustTestCa)
            qunsetenv("KESTA_CA_FILE");
        QList<int> stages;
        QElapsedTimer timer;
        timer.start();
        const Status st = SmtpSender().send(serverAt(server.port(), MailTls(mode)), password, sampleMessage(),
                                            [&](MailStage s) { stages.append(int(s)); });
        // The CA is restored before any check can end the slot early, so the rows and tests that
        // follow still trust the test server.
        qputenv("KESTA_CA_FILE", test::testCert(QStringLiteral("ca.crt")).toLocal8Bit());
        QVERIFY(!st.ok());
        QVERIFY2(st.error().message.contains(expected), qPrintable(st.error().fullText()));
        QVERIFY(!st.error().fullText().contains(password));
        // A failed send must not report the Done stage.
        QVERIFY(!stages.contains(int(MailStage::Done)));
        // Five seconds is shorter than the connect and response time-outs set by serverAt, so a
        // slower failure points to the send being retried.
        QVERIFY2(timer.elapsed() < 5000, "a final failure is not tried again");
        QVERIFY(server.messages().isEmpty());
    }

    // A login without TLS goes only to this machine: to any other address the connection is not even
    // made (nothing, no AUTH above all, reaches a server that offers AUTH PLAIN without TLS) and the
    // failure is final. Clear text without a login, or to the loopback address, goes out.
    void loginOnlyOverTls_data()
    {
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<bool>("login");
        QTest::addColumn<bool>("sent");
        QTest::newRow("login, elsewhere") << false << true << false;
        QTest::newRow("no login, elsewhere") << false << false << true;
        QTest::newRow("login, loopback") << true << true << true;
    }
    void loginOnlyOverTls()
    {
        QFETCH(bool, loopback);
        QFETCH(bool, login);
        QFETCH(bool, sent);
        // nonLoopbackAddress may be empty on a machine with only loopback, and then the slot is
        // skipped.
        const QString address = loopback ? QStringLiteral("127.0.0.1") : test::nonLoopbackAddress();
        if (address.isEmpty())
            QSKIP("this machine has no address besides loopback");
        test::SmtpTestServer server;
        test::SmtpTestServer::Options options;
        if (login) {
            options.user = kUser;
            options.password = kPassword;
            // authWithoutTls makes the test server offer AUTH over a clear connection, so only the
            // sender's own rule can keep the login from going out.
            options.authWithoutTls = true;
        }
        options.listen = address;
        QVERIFY(server.start(options));
        // An empty user means no login is attempted.
        SmtpServer s = serverAt(server.port(), MailTls::None, login ? kUser : QString());
        s.host = address;
        QElapsedTimer timer;
        timer.start();
        const Status st = SmtpSender().send(s, kPassword, sampleMessage());
        QCOMPARE(st.ok(), sent);
        const QByteArray said = server.clientBytes();
        if (!sent) {
            QVERIFY2(st.error().message.contains(QStringLiteral("sem conexão segura (TLS)")), qPrintable(st.error().fullText()));
            QVERIFY2(st.error().message.contains(QStringLiteral("Ligue o TLS")), qPrintable(st.error().fullText()));
            QVERIFY2(timer.elapsed() < 2000, "a refused login is not tried again");
            QVERIFY(server.messages().isEmpty());
            // Not a single byte from the client means the refusal happened before the connection
            // was made.
            QCOMPARE(said, QByteArray());
            return;
        }
        const QList<test::ReceivedMail> got = server.messages();
        QCOMPARE(got.size(), 1);
        QVERIFY(!got.first().tls);
        QCOMPARE(got.first().login, login ? kUser : QString());
        // Matching AUTH after a CRLF finds it only at the start of a command line, after the
        // greeting exchange.
        QCOMPARE(said.contains("\r\nAUTH "), login);
    }

    void loopbackHosts_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
        QTest::newRow("127.8.9.10") << "127.8.9.10" << true;
        QTest::newRow("::1") << "::1" << true;
        QTest::newRow("[::1]") << "[::1]" << true;
        QTest::newRow("mapped") << "::ffff:127.0.0.1" << true;
        QTest::newRow("localhost") << "LocalHost" << true;
        QTest::newRow("under .localhost") << "smtp.localhost" << true;
        QTest::newRow("private address") << "192.168.0.10" << false;
        QTest::newRow("a name") << "smtp.example.com" << false;
        QTest::newRow("looks like localhost") << "localhost.example.com" << false;
        QTest::newRow("128.0.0.1") << "128.0.0.1" << false;
    }
    void loopbackHosts()
    {
        QFETCH(QString, host);
        QFETCH(bool, loopback);
        QCOMPARE(isLoopbackHost(host), loopback);
    }

    // A server that accepts the connection and never speaks: the response time-out ends each attempt,
    // and the three attempts are made.
    void timesOut()
    {
        QTcpServer silent;
        // The listening socket accepts connections and never writes, so every attempt waits on the
        // response time-out.
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        int connections = 0;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *s = silent.nextPendingConnection()) {
                ++connections;
                // Parenting each accepted socket to the server keeps it open, so the client sees a
                // live but silent connection rather than a close.
                s->setParent(&silent);
            }
        });
        SmtpServer s = serverAt(silent.serverPort(), MailTls::None, QString());
        // With a 1000 ms response time-out, three attempts plus two 100 ms retry delays end well
        // within the 20 s wait below.
        s.responseTimeoutMs = 1000;
        Status st;
        // send runs on another thread because the accepting server needs the main thread's event
        // loop, which QTRY_VERIFY_WITH_TIMEOUT spins while it polls; st is read only after the
        // thread has finished.
        QThread *thread = QThread::create([&] { st = SmtpSender().send(s, QString(), sampleMessage()); });
        thread->start();
        QTRY_VERIFY_WITH_TIMEOUT(thread->isFinished(), 20000);
        delete thread;
        QVERIFY(!st.ok());
        QVERIFY2(st.error().message.contains(QStringLiteral("não respondeu a tempo")), qPrintable(st.error().fullText()));
        // Three connections show the time-out is treated as a failure worth retrying, unlike the
        // final failures tested above.
        QCOMPARE(connections, 3);
    }

    // Nothing reaches the server when a header would carry a line break or an address is malformed.
    void checksBeforeSending_data()
    {
        // what picks which field of the sample message the switch below damages.
        QTest::addColumn<int>("what");
        QTest::addColumn<QString>("expected");
        QTest::newRow("subject injection") << 0 << "O assunto não pode ter quebras de linha.";
        QTest::newRow("name injection") << 1 << "não pode ter quebras de linha";
        QTest::newRow("address with a blank") << 2 << "Endereço de e-mail inválido: \"a b@example.com\".";
        QTest::newRow("address with angle brackets") << 3 << "Endereço de e-mail inválido: \"x@example.com>\r\nRCPT TO:<y@example.com\".";
        QTest::newRow("attachment name with a path") << 4 << "Nome de anexo inválido";
        QTest::newRow("no recipient") << 5 << "Informe ao menos um destinatário.";
    }
    void checksBeforeSending()
    {
        QFETCH(int, what);
        QFETCH(QString, expected);
        test::SmtpTestServer server;
        QVERIFY(server.start(QStringLiteral("starttls"), kUser, kPassword));
        MailMessage m = sampleMessage();
        switch (what) {
        case 0:
            m.subject = QStringLiteral("Nota\r\nBcc: intruso@example.com");
            break;
        case 1:
            m.cc.first().name = QStringLiteral("Nome\nBcc: intruso@example.com");
            break;
        case 2:
            m.to.first().address = QStringLiteral("a b@example.com");
            break;
        case 3:
            // This address tries to close the angle-bracket path and start a second RCPT TO
            // command.
            m.bcc.first().address = QStringLiteral("x@example.com>\r\nRCPT TO:<y@example.com");
            break;
        case 4:
            // A file name with path parts is refused as an attachment name.
            m.attachments.first().fileName = QStringLiteral("../../etc/passwd");
            break;
        case 5:
            m.to.clear();
            m.cc.clear();
            m.bcc.clear();
            break;
        }
        const Status st = SmtpSender().send(serverAt(server.port(), MailTls::StartTls), kPassword, m);
        QVERIFY(!st.ok());
        QVERIFY2(st.error().message.contains(expected), qPrintable(st.error().message));
        // The server received no message, so each check happens before anything is sent.
        QVERIFY(server.messages().isEmpty());
    }

    void checksAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "fulano@example.com.br" << true;
        QTest::newRow("plus and dots") << "fulano.de.tal+nfe@mail.example.com" << true;
        // A domain without a dot is accepted, while non-ASCII local parts, commas, empty parts,
        // doubled or trailing dots and a leading hyphen in the domain are not.
        QTest::newRow("local domain") << "contabil@intranet" << true;
        QTest::newRow("no at") << "fulano.example.com" << false;
        QTest::newRow("two ats") << "a@b@example.com" << false;
        QTest::newRow("empty local") << "@example.com" << false;
        QTest::newRow("trailing dot") << "fulano.@example.com" << false;
        QTest::newRow("double dot") << "a..b@example.com" << false;
        QTest::newRow("domain hyphen") << "a@-example.com" << false;
        QTest::newRow("accented") << "joão@example.com" << false;
        QTest::newRow("comma") << "a@example.com,b@example.com" << false;
    }
    void checksAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, valid);
        QCOMPARE(checkMailAddress(address).ok(), valid);
    }
};

QTEST_GUILESS_MAIN(TestSmtpSender)
#include "tst_smtpsender.moc"
