#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace kesta::test {

// Drives tests/support/portal_stand_in.py: the portal's full query over HTTPS on 127.0.0.1 with the
// test PKI's server certificate. addResult() publishes the result page of a key; any other key gets
// the portal's not-found page. useInSettings() points the program's portal settings at it.
class PortalStandIn
{
public:
    explicit PortalStandIn(const QString &challenge = QStringLiteral("K7Q2"));
    ~PortalStandIn();

    // The server's certificate file (its chain, as sent) and key, names in the test PKI; by default
    // server.crt and server.key. Before start().
    void setServerCertificate(const QString &certificate, const QString &key)
    {
        m_certName = certificate;
        m_keyName = key;
    }

    bool start();
    void stop();
    quint16 port() const { return m_port; }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    QString challenge() const { return m_challenge; }

    // The full query result page of `key` (the HTML the portal would show).
    void addResult(const QString &key, const QString &html);
    // The same page reached through the full view and its printable version.
    void addPrintable(const QString &key, const QString &html);

    // KESTA_PORTAL_HOST and KESTA_PORTAL_TRUSTED_CERT (its server certificate) for this stand-in.
    void useInSettings() const;
    QByteArray log();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_challenge;
    QString m_certName = QStringLiteral("server.crt");
    QString m_keyName = QStringLiteral("server.key");
    quint16 m_port = 0;
    QByteArray m_log;
};

} // namespace kesta::test
