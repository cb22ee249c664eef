/*
 * Runs the SMTP test server script as a child Python process and reads back what it recorded.
 * start() replaces the temporary directory and turns Options into command-line flags. It then
 * takes the port the script prints. The script records into the mail folder of that directory and
 * into client.log beside it. messages() runs the same script again with --parse over the mail
 * folder and maps its JSON output to ReceivedMail values. It pairs each entry with an .eml file by
 * position in the sorted .json names. nonLoopbackAddress() gives tests an address other than 127.x
 * to listen on.
 */
#include "support/smtpserver.h"
#include "support/serverprocess.h"

#include "support/testcerts.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace kesta::test {

QString smtpServerScript()
{
    return QStringLiteral(KESTA_SOURCE_DIR "/tests/support/smtp_test_server.py");
}

QString nonLoopbackAddress()
{
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    QString found;
    // The loop ends as soon as found is non-empty, so the first usable interface wins; entries
    // with no address or a non-IPv4 family are skipped.
    for (const ifaddrs *i = list; i && found.isEmpty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &a, text, sizeof text))
            found = QString::fromLatin1(text);
    }
    ::freeifaddrs(list);
    return found;
}

SmtpTestServer::SmtpTestServer() = default;

SmtpTestServer::~SmtpTestServer()
{
    stop();
}

QString SmtpTestServer::recordDir() const
{
    // Empty before the first start(); messages() then finds no folder and returns an empty list.
    return m_dir ? m_dir->filePath(QStringLiteral("mail")) : QString();
}

bool SmtpTestServer::start(const QString &tls, const QString &user, const QString &password)
{
    Options options;
    options.tls = tls;
    options.user = user;
    options.password = password;
    return start(options);
}

bool SmtpTestServer::start(const Options &options)
{
    // Stopping first and making a new QTemporaryDir gives every start an empty record folder. The
    // previous directory is removed when the unique_ptr drops it.
    stop();
    m_dir = std::make_unique<QTemporaryDir>();
    const QString certs = testCertsDir();
    if (certs.isEmpty())
        return false;
    QStringList args { smtpServerScript(), QStringLiteral("--record"), recordDir(), QStringLiteral("--tls"), options.tls };
    // The certificate and key are passed only for a TLS mode; "none" runs plain SMTP.
    if (options.tls != QLatin1String("none"))
        args << QStringLiteral("--cert") << QDir(certs).filePath(QStringLiteral("server.crt")) << QStringLiteral("--key")
             << QDir(certs).filePath(QStringLiteral("server.key"));
    // The password is passed only together with a user, so a password with no user is dropped.
    if (!options.user.isEmpty())
        args << QStringLiteral("--user") << options.user << QStringLiteral("--password") << options.password;
    if (options.authWithoutTls)
        args << QStringLiteral("--auth-without-tls");
    for (const QString &r : options.refuse)
        args << QStringLiteral("--refuse") << r;
    args << QStringLiteral("--listen") << options.listen;
    m_process.setProgram(QStringLiteral("/usr/bin/python3"));
    m_process.setArguments(args);
    m_port = startServerProcess(m_process, "SMTP test server");
    if (m_port == 0) {
        qWarning("SMTP test server gave no port: %s", log().constData());
        stop();
        return false;
    }
    return true;
}

void SmtpTestServer::stop()
{
    stopServerProcess(m_process);
    m_port = 0;
}

QByteArray SmtpTestServer::clientBytes() const
{
    // No directory means start() has not run. The file is read anew on every call, so the result
    // grows as clients send more.
    if (!m_dir)
        return {};
    QFile f(m_dir->filePath(QStringLiteral("client.log")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray SmtpTestServer::log()
{
    m_log += m_process.readAllStandardError();
    return m_log;
}

QList<ReceivedMail> SmtpTestServer::messages()
{
    QList<ReceivedMail> list;
    if (!QDir(recordDir()).exists())
        return list;
    QProcess parser;
    parser.start(QStringLiteral("/usr/bin/python3"), { smtpServerScript(), QStringLiteral("--parse"), recordDir() });
    // Parsing is a separate short-lived process. Waiting more than 30 s or a non-zero exit gives
    // an empty list, with the parser's standard error in the warning.
    if (!parser.waitForFinished(30000) || parser.exitCode() != 0) {
        qWarning("could not parse the received mail: %s", parser.readAllStandardError().constData());
        return list;
    }
    const QJsonArray entries = QJsonDocument::fromJson(parser.readAllStandardOutput()).array();
    // The .json names are sorted and matched to the parsed entries by position. Entry i takes its
    // raw bytes from the .eml that shares the i-th name's base.
    const QStringList names = QDir(recordDir()).entryList({ QStringLiteral("*.json") }, QDir::Files, QDir::Name);
    // Turns a JSON array of two-element arrays into (name, address) pairs; a missing element
    // becomes an empty string.
    const auto pairs = [](const QJsonValue &v) {
        QList<QPair<QString, QString>> out;
        for (const QJsonValue &p : v.toArray())
            out.append({ p.toArray().at(0).toString(), p.toArray().at(1).toString() });
        return out;
    };
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject o = entries.at(i).toObject();
        ReceivedMail m;
        m.mailFrom = o.value(QStringLiteral("mail_from")).toString();
        for (const QJsonValue &r : o.value(QStringLiteral("rcpt_tos")).toArray())
            m.rcptTos.append(r.toString());
        m.login = o.value(QStringLiteral("login")).toString();
        m.tls = o.value(QStringLiteral("tls")).toBool();
        if (i < names.size()) {
            // chopped(5) removes ".json", so a name like m.json leads to m.eml.
            QFile raw(QDir(recordDir()).filePath(names.at(i).chopped(5) + QStringLiteral(".eml")));
            if (raw.open(QIODevice::ReadOnly))
                m.raw = raw.readAll();
        }
        m.fromList = pairs(o.value(QStringLiteral("from")));
        m.to = pairs(o.value(QStringLiteral("to")));
        m.cc = pairs(o.value(QStringLiteral("cc")));
        // Only the key names of raw_headers are kept, and QJsonObject::keys() lists them in sorted
        // order.
        m.headerNames = o.value(QStringLiteral("raw_headers")).toObject().keys();
        m.subject = o.value(QStringLiteral("subject")).toString();
        m.body = o.value(QStringLiteral("body")).toString();
        for (const QJsonValue &a : o.value(QStringLiteral("attachments")).toArray()) {
            const QJsonObject ao = a.toObject();
            // The attachment bytes come as base64 text in the JSON and are decoded back to raw
            // data here.
            m.attachments.append({ ao.value(QStringLiteral("filename")).toString(), ao.value(QStringLiteral("disposition")).toString(),
                                   ao.value(QStringLiteral("content_type")).toString(),
                                   QByteArray::fromBase64(ao.value(QStringLiteral("data")).toString().toLatin1()) });
        }
        for (const QJsonValue &d : o.value(QStringLiteral("defects")).toArray())
            m.defects.append(d.toString());
        list.append(m);
    }
    return list;
}

} // namespace kesta::test
