/*
 * Finds or makes the test PKI folder. It uses KESTA_TEST_CERTS if set, else test-certs under the
 * build tree or the temp folder. When serials.txt is missing there, it runs make-certs.sh, and it
 * caches the folder once it is ready.
 */
#include "support/testcerts.h"

#include "support/testenv.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace kesta::test {

QString testCertsDir()
{
    // Set only on success, so a failed make-certs.sh is tried again on the next call.
    static QString dir;
    if (!dir.isEmpty())
        return dir;
    QString candidate = qEnvironmentVariable("KESTA_TEST_CERTS");
    if (candidate.isEmpty())
        candidate = QDir(buildDir().isEmpty() ? QDir::tempPath() : buildDir()).filePath(QStringLiteral("test-certs"));
    // The presence of serials.txt is what counts as the certificates already being there.
    if (!QFileInfo::exists(QDir(candidate).filePath(QStringLiteral("serials.txt")))) {
        QProcess script;
        script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        script.start(QStringLiteral("sh"), { QDir(testDataDir()).filePath(QStringLiteral("certs/make-certs.sh")), candidate });
        if (!script.waitForFinished(60000) || script.exitCode() != 0) {
            qWarning("make-certs.sh failed");
            return {};
        }
    }
    dir = candidate;
    return dir;
}

QString testCert(const QString &name)
{
    return QDir(testCertsDir()).filePath(name);
}

} // namespace kesta::test
