/*
 * Builds a fake update site in a temporary root and serves it over HTTPS with the update test
 * server script. publishVersion() writes the version info file there. publishPackage() builds a
 * .deb with dpkg-deb, signs it with openssl through sign() and writes a SHA-256 sum file beside
 * it. makeDpkgRoot() lays out an empty dpkg database tree in a given folder. The testkey path
 * functions give build-time paths, or empty text when none was defined.
 */
#include "support/updateserver.h"

#include "support/testcerts.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kesta::test {

namespace {

bool run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    // A crash, a run longer than 60 s or a non-zero exit all fail, and the tool's standard error
    // goes into the warning.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    // Parent folders are created first, so callers can write to nested paths in one call.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

} // namespace

QString cliTestkeyPath()
{
#ifdef KESTA_CLI_TESTKEY_PATH
    return QStringLiteral(KESTA_CLI_TESTKEY_PATH);
#else
    return {};
#endif
}

QString helperTestkeyPath()
{
#ifdef KESTA_HELPER_TESTKEY_PATH
    return QStringLiteral(KESTA_HELPER_TESTKEY_PATH);
#else
    return {};
#endif
}

bool makeDpkgRoot(const QString &dir)
{
    const QDir root(dir);
    // dpkg's administrative folders plus empty status and available files; an empty status lists
    // no installed packages.
    for (const char *sub : { "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log" }) {
        if (!root.mkpath(QString::fromLatin1(sub)))
            return false;
    }
    // An empty QByteArray writes a zero-length file, and both files must be written.
    return writeFile(root.filePath(QStringLiteral("var/lib/dpkg/status")), {})
        && writeFile(root.filePath(QStringLiteral("var/lib/dpkg/available")), {});
}

UpdateServer::UpdateServer() = default;

UpdateServer::~UpdateServer()
{
    stop();
}

bool UpdateServer::start()
{
    const QString certs = testCertsDir();
    if (certs.isEmpty())
        return false;
    m_process.setProgram(QStringLiteral("/usr/bin/python3"));
    m_process.setArguments({ QStringLiteral(KESTA_SOURCE_DIR "/tests/support/update_test_server.py"), QStringLiteral("--root"),
                             m_root.path(), QStringLiteral("--cert"), QDir(certs).filePath(QStringLiteral("server.crt")),
                             QStringLiteral("--key"), QDir(certs).filePath(QStringLiteral("server.key")) });
    // Its standard error goes straight to the test's own, so unlike the other servers nothing is
    // collected for a log.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(10000))
        return false;
    QDeadlineTimer deadline(15000);
    // Waits up to 15 s for a full line. An empty or non-numeric line converts to port 0, which
    // makes start() return false.
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running && !m_process.canReadLine())
        m_process.waitForReadyRead(100);
    m_port = quint16(m_process.readLine().trimmed().toUInt());
    return m_port != 0;
}

void UpdateServer::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.closeWriteChannel();
        // Input is closed and terminate sent together; kill follows only if the process is still
        // alive after 5 s.
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    m_port = 0;
}

QString UpdateServer::url(const QString &mode) const
{
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(m_port);
    // With an empty mode the base URL is returned with no trailing slash.
    return mode.isEmpty() ? base : base + QLatin1Char('/') + mode;
}

bool UpdateServer::publishVersion(const QByteArray &text)
{
    return writeFile(QDir(m_root.path()).filePath(QStringLiteral("programas/info/KESTA.info")), text);
}

QString UpdateServer::publishPackage(const QString &version, const QString &packageVersion)
{
    const QString build = QDir(m_root.path()).filePath(QStringLiteral("build-") + version);
    // packageVersion lets the control Version differ from the file name: version 2.0 with
    // packageVersion 1.9 makes KESTA_2.0_amd64.deb declaring Version: 1.9.
    const QByteArray control = "Package: kesta\nVersion: " + (packageVersion.isEmpty() ? version : packageVersion).toUtf8()
        + "\nArchitecture: amd64\nMaintainer: KESTA <kesta@localhost>\nDescription: pacote de teste\n";
    // The README gives the package a payload file besides its control file.
    if (!writeFile(build + QStringLiteral("/DEBIAN/control"), control)
        || !writeFile(build + QStringLiteral("/usr/share/doc/kesta-test/README"), "teste\n"))
        return {};
    const QString name = QStringLiteral("KESTA_") + version + QStringLiteral("_amd64.deb");
    const QString deb = QDir(m_root.path()).filePath(QStringLiteral("programas/") + name);
    QDir().mkpath(QFileInfo(deb).absolutePath());
    // --root-owner-group makes the packed files owned by root whatever user runs the tests.
    if (!run(QStringLiteral("dpkg-deb"), { QStringLiteral("--root-owner-group"), QStringLiteral("--build"), build, deb }))
        return {};
    // The signature goes in a file beside the package with a .sig suffix, and any failed step
    // returns an empty path.
    if (!sign(deb, deb + QStringLiteral(".sig")))
        return {};
    QFile f(deb);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray hash = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
    // Two spaces between hash and name follow the sha256sum output format.
    if (!writeFile(deb + QStringLiteral(".sha256"), hash + "  " + name.toUtf8() + "\n"))
        return {};
    return deb;
}

QString UpdateServer::privateKeyFile()
{
    return QStringLiteral(KESTA_UPDATE_TEST_KEY_DIR "/private.pem");
}

QByteArray UpdateServer::publicKeyPem()
{
    QFile f(QStringLiteral(KESTA_UPDATE_TEST_KEY_DIR "/public.pem"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool UpdateServer::sign(const QString &file, const QString &signatureFile, const QString &privateKey)
{
    // -rawin gives openssl the file's contents as the message to sign, not a digest computed
    // beforehand.
    return run(QStringLiteral("openssl"),
               { QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-inkey"), privateKey, QStringLiteral("-rawin"),
                 QStringLiteral("-in"), file, QStringLiteral("-out"), signatureFile });
}

} // namespace kesta::test
