#include "support/portalstandin.h"
#include "support/serverprocess.h"

#include "support/testcerts.h"

#include <QDir>
#include <QFile>

namespace kesta::test {

PortalStandIn::PortalStandIn(const QString &challenge)
    : m_challenge(challenge)
{
}

PortalStandIn::~PortalStandIn()
{
    // stop() returns at once when the process is not running, so destroying an object that never
    // started is harmless.
    stop();
}

bool PortalStandIn::start()
{
    const QString certs = testCertsDir();
    if (certs.isEmpty())
        return false;
    // QTemporaryDir creates only its root, so the pages subfolder is made here before the script
    // is pointed at it.
    QDir().mkpath(m_dir.filePath(QStringLiteral("pages")));
    m_process.setProgram(QStringLiteral("/usr/bin/python3"));
    m_process.setArguments({ QStringLiteral(KESTA_SOURCE_DIR "/tests/support/portal_stand_in.py"), QStringLiteral("--cert"),
                             QDir(certs).filePath(m_certName), QStringLiteral("--key"), QDir(certs).filePath(m_keyName),
                             QStringLiteral("--pages"), m_dir.filePath(QStringLiteral("pages")), QStringLiteral("--captcha"),
                             m_challenge });
    m_port = startServerProcess(m_process, "portal stand-in");
    if (m_port == 0) {
        // log() first drains the process's standard error into m_log, so the warning shows what
        // the script printed before it failed.
        qWarning("portal stand-in gave no port: %s", log().constData());
        stop();
        return false;
    }
    return true;
}

void PortalStandIn::stop()
{
    stopServerProcess(m_process);
    m_port = 0;
}

static void writeFile(const QString &path, const QString &text)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(text.toUtf8());
}

void PortalStandIn::addResult(const QString &key, const QString &html)
{
    // A key's result page ends in .html and its printable page in .view, so both can exist for the
    // same key.
    writeFile(m_dir.filePath(QStringLiteral("pages/") + key + QStringLiteral(".html")), html);
}

void PortalStandIn::addPrintable(const QString &key, const QString &html)
{
    writeFile(m_dir.filePath(QStringLiteral("pages/") + key + QStringLiteral(".view")), html);
}

void PortalStandIn::useInSettings() const
{
    // host() is built from m_port, so this belongs after a successful start(); before that it
    // would give port 0.
    qputenv("KESTA_PORTAL_HOST", host().toUtf8());
    qputenv("KESTA_PORTAL_TRUSTED_CERT", testCert(QStringLiteral("server.crt")).toUtf8());
}

QByteArray PortalStandIn::log()
{
    m_log += m_process.readAllStandardError();
    return m_log;
}

} // namespace kesta::test
