#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace kesta::test {

// One message the SMTP test server accepted, as Python's e-mail parser reads it back.
struct ReceivedMail
{
    QString mailFrom; // envelope
    QStringList rcptTos; // envelope, in order (Bcc included)
    QString login; // the user that logged in, empty when none
    bool tls = false; // the session was protected
    QByteArray raw; // the DATA bytes as received
    QList<QPair<QString, QString>> fromList, to, cc; // (display name, address), names decoded
    QStringList headerNames; // every header name, as sent
    QString subject; // decoded
    QString body; // decoded text part
    struct Attachment
    {
        QString fileName, disposition, contentType;
        QByteArray data;
    };
    QList<Attachment> attachments;
    QStringList defects;
};

// Drives tests/support/smtp_test_server.py (Debian's python3-aiosmtpd) on 127.0.0.1 with the test
// PKI's server certificate: STARTTLS, no TLS, or TLS from the first byte; AUTH LOGIN/PLAIN for one
// user; every accepted message recorded to a folder this class reads back.
class SmtpTestServer
{
public:
    struct Options
    {
        QString tls = QStringLiteral("starttls"); // "starttls", "none", "implicit"
        QString user; // empty: no login offered or needed
        QString password;
        bool authWithoutTls = false;
        QStringList refuse; // addresses answered 550 at RCPT TO
        QString listen = QStringLiteral("127.0.0.1"); // the address it listens on
    };

    SmtpTestServer();
    ~SmtpTestServer();
    SmtpTestServer(const SmtpTestServer &) = delete;
    SmtpTestServer &operator=(const SmtpTestServer &) = delete;

    bool start(const Options &options);
    // The usual case: a TLS mode ("starttls", "none", "implicit") and the one login.
    bool start(const QString &tls, const QString &user = {}, const QString &password = {});
    void stop();
    quint16 port() const { return m_port; }
    QString recordDir() const;
    // Every message received so far, parsed.
    QList<ReceivedMail> messages();
    // Every byte clients sent so far (after STARTTLS, decrypted), in the order the server read them.
    QByteArray clientBytes() const;
    QByteArray log();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QByteArray m_log;
};

QString smtpServerScript();
// An IPv4 address of this machine that is not a loopback one (for a server the program must treat as
// being elsewhere); empty when the machine has none.
QString nonLoopbackAddress();

} // namespace kesta::test
