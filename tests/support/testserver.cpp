/*
 * Runs the SOAP test server script as a child Python process with a case to answer from, and reads
 * back the requests it records. startWithJson() writes JSON text as case.json into this object's
 * temporary directory and passes that path to start(). start() empties the requests folder and
 * adds the TLS files chosen with setTls(). It then takes the printed port. requests() parses each
 * recorded .http file into a RecordedRequest.
 */
#include "support/testserver.h"
#include "support/serverprocess.h"

#include "support/testcerts.h"

#include <QDir>
#include <QFile>

namespace kesta::test {

QString testServerScript()
{
    return QStringLiteral(KESTA_SOURCE_DIR "/tests/support/soap_test_server.py");
}

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    // Scans in arrival order, so when a header repeats the first one wins; the name comparison
    // ignores case.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

TestServer::TestServer() = default;

TestServer::~TestServer()
{
    stop();
}

// Only stored; the values take effect at the next start().
void TestServer::setTls(const QString &certFile, const QString &keyFile, const QString &tls12Ciphers)
{
    m_certFile = certFile;
    m_keyFile = keyFile;
    m_ciphers = tls12Ciphers;
}

bool TestServer::startWithJson(const QByteArray &json, const QString &baseDir)
{
    // The directory must exist before start() so case.json can be written into it; start() then
    // reuses it.
    if (!m_dir)
        m_dir = std::make_unique<QTemporaryDir>();
    QByteArray text = json.trimmed();
    // The base is spliced in right after the opening brace, so only an object gets it: {"a":1}
    // with base /x becomes {"_base": "/x","a":1}.
    if (!baseDir.isEmpty() && text.startsWith('{')) {
        // "_base": the folder body_file names resolve against.
        QByteArray quoted = QDir(baseDir).absolutePath().toUtf8();
        // Backslashes are escaped before quotes, so the path stays one valid JSON string without
        // double-escaping the added backslashes.
        quoted.replace('\\', "\\\\").replace('"', "\\\"");
        text = "{\"_base\": \"" + quoted + "\"," + text.mid(1);
    }
    const QString path = m_dir->filePath(QStringLiteral("case.json"));
    QFile file(path);
    // A short write also counts as failure, so start() is never given a cut-off case.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    file.close();
    return start(path);
}

bool TestServer::start(const QString &casePath)
{
    stop();
    if (!m_dir)
        m_dir = std::make_unique<QTemporaryDir>();
    const QString certs = testCertsDir();
    if (certs.isEmpty())
        return false;
    const QString record = recordDir();
    // Removed and recreated on each start, so requests() sees only this run even though m_dir is
    // kept across starts.
    QDir(record).removeRecursively();
    QDir().mkpath(record);

    m_process.setProgram(QStringLiteral("/usr/bin/python3"));
    QStringList arguments{testServerScript(), QStringLiteral("--case"), casePath,
                          QStringLiteral("--cert"), QDir(certs).filePath(m_certFile),
                          QStringLiteral("--key"), QDir(certs).filePath(m_keyFile),
                          QStringLiteral("--ca"), QDir(certs).filePath(QStringLiteral("ca.crt")),
                          QStringLiteral("--record"), record};
    // With no ciphers the flag is left out entirely.
    if (!m_ciphers.isEmpty())
        arguments << QStringLiteral("--tls12-ciphers") << m_ciphers;
    m_process.setArguments(arguments);
    m_port = startServerProcess(m_process, "test server");
    if (m_port == 0) {
        qWarning("test server gave no port: %s", log().constData());
        stop();
        return false;
    }
    return true;
}

void TestServer::stop()
{
    stopServerProcess(m_process);
    m_port = 0;
}

bool TestServer::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

QString TestServer::url(const QString &service) const
{
    // Uses m_port as it is; before start() or after stop() that is 0.
    return QStringLiteral("https://127.0.0.1:%1/%2").arg(m_port).arg(service);
}

QString TestServer::recordDir() const
{
    return m_dir ? m_dir->filePath(QStringLiteral("requests")) : QString();
}

QByteArray TestServer::log()
{
    m_log += m_process.readAllStandardError();
    return m_log;
}

QList<RecordedRequest> TestServer::requests() const
{
    QList<RecordedRequest> list;
    // Sorted by file name; each name carries a five-character prefix ahead of the service.
    const QStringList names = QDir(recordDir()).entryList({QStringLiteral("*.http")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        QFile file(QDir(recordDir()).filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray raw = file.readAll();
        // Head and body are split at the first blank line. Without one, the whole file is the head
        // and the body is empty.
        const qsizetype split = raw.indexOf("\r\n\r\n");
        const QByteArray head = split < 0 ? raw : raw.left(split);
        RecordedRequest request;
        // Drops the five-character prefix and the five-character ".http" suffix:
        // "0003-status.http" gives "status".
        request.service = name.mid(5, name.size() - 5 - 5); // "NNNN-" ... ".http"
        request.body = split < 0 ? QByteArray() : raw.mid(split + 4);
        // Splitting on \n and then trimming each line also strips the \r of CRLF endings.
        const QList<QByteArray> lines = head.split('\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            if (i == 0) {
                request.requestLine = line;
                continue;
            }
            const qsizetype colon = line.indexOf(':');
            // Lines with no colon, or with a colon first, are skipped; name and value are each
            // trimmed.
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        list.append(request);
    }
    return list;
}

} // namespace kesta::test
