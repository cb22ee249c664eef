#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace kesta::test {

// One request as the test server recorded it.
struct RecordedRequest
{
    QString service;      // first segment of the path
    QByteArray requestLine; // "POST /status/SP HTTP/1.1"
    QList<QPair<QByteArray, QByteArray>> headers; // in the order they arrived
    QByteArray body;

    QByteArray header(const QByteArray &name) const; // first one of that name (any case), or empty
};

// Drives tests/support/soap_test_server.py: HTTPS on 127.0.0.1 with the test PKI (server.crt,
// client certificates of ca.crt required), answering from a scripted case (format at the top of the
// script) and recording every request.
class TestServer
{
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // The server's certificate (a file of the test PKI, intermediates after it) and key for the next
    // start, instead of server.crt/server.key; `tls12Ciphers` non-empty limits it to TLS 1.2 with those suites.
    void setTls(const QString &certFile, const QString &keyFile, const QString &tls12Ciphers = {});

    // Starts with a case folder (holding case.json) or a case file; false (and a warning) on failure.
    bool start(const QString &casePath);
    // Starts with the case given as JSON text; relative body_file names resolve against `baseDir`.
    bool startWithJson(const QByteArray &json, const QString &baseDir = {});
    void stop();

    bool isRunning() const;
    quint16 port() const { return m_port; }
    // https://127.0.0.1:PORT/<service>
    QString url(const QString &service) const;
    // Every request received so far, in order.
    QList<RecordedRequest> requests() const;
    QString recordDir() const;
    // The server's standard error (its log), for failure messages.
    QByteArray log();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QByteArray m_log;
    QString m_certFile = QStringLiteral("server.crt");
    QString m_keyFile = QStringLiteral("server.key");
    QString m_ciphers;
};

// The script's path in the source tree.
QString testServerScript();

} // namespace kesta::test
