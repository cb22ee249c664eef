/*
 * Reads the program's own version and the version published on the update server, and compares
 * them. UpdateConfig takes the server address and timeouts from Settings and builds the file URLs.
 * VersaoDoExecutavel can answer only for the running executable, using the version built in.
 * TUpdateChecker caches each version after its first read, so VersaoAtual and VersaoSite touch the
 * file or the network at most once per checker. A failure is kept for lastError(), and VersaoSite
 * then falls back to unreachableVersion().
 */
#include "update/updatechecker.h"

#include "update/version.h"

#include "common/settings.h"
#include "retrieval/httpstransport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

namespace kesta::update {

namespace {

// A version file is one short line; anything longer is not one.
constexpr qint64 kMaxVersionFileBytes = 4096;

QString joinUrl(QString base, const QString &tail)
{
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QLatin1Char('/') + tail;
}

} // namespace

UpdateConfig UpdateConfig::fromSettings()
{
    const Settings &s = Settings::instance();
    UpdateConfig c;
    c.serverUrl = s.value(QStringLiteral("urls/update")).trimmed();
    c.connectTimeoutMs = s.intValue(QStringLiteral("net/connect_timeout_ms"));
    c.versionTimeoutMs = s.intValue(QStringLiteral("update/version_timeout_ms"));
    c.stallTimeoutMs = s.intValue(QStringLiteral("update/download_stall_ms"));
    return c;
}

QString UpdateConfig::versionFileUrl(const QString &programName) const
{
    // The program name is uppercased, so the default "KESTA" gives
    // <server>/programas/info/KESTA.info.
    return joinUrl(serverUrl.trimmed(), QStringLiteral("programas/info/") + programName.toUpper() + QStringLiteral(".info"));
}

QString UpdateConfig::programFileUrl(const QString &fileName) const
{
    return joinUrl(serverUrl.trimmed(), QStringLiteral("programas/") + fileName);
}

QString builtInVersion()
{
    QStringList parts = QString::fromLatin1(KESTA_VERSION).split(QLatin1Char('.'));
    while (parts.size() < 4)
        parts << QStringLiteral("0");
    return parts.mid(0, 4).join(QLatin1Char('.'));
}

Result<QString> VersaoDoExecutavel(const QString &fileName)
{
    if (fileName.isEmpty())
        return builtInVersion();
    // Without a QCoreApplication the executable's path is unknown, so only an empty fileName can
    // yield a version.
    const QString self = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    const QFileInfo asked(fileName);
    // Canonical paths match through links and relative forms; exists() keeps a missing file, whose
    // canonical path is empty, from ever matching.
    if (!self.isEmpty() && asked.exists() && asked.canonicalFilePath() == QFileInfo(self).canonicalFilePath())
        return builtInVersion();
    return makeError(QStringLiteral("update.version"), QStringLiteral("No Version Info Available."), fileName);
}

TUpdateChecker::TUpdateChecker(const QString &FileName, UpdateConfig config)
    : FFileName(FileName)
    , m_config(std::move(config))
{
}

QString TUpdateChecker::VersaoAtual()
{
    // The flag is set before reading, so a failed read is not retried: later calls return the
    // empty FVersaoAtual.
    if (!m_readAtual) {
        m_readAtual = true;
        const Result<QString> v = VersaoDoExecutavel(FFileName);
        if (v)
            FVersaoAtual = *v;
        else
            m_lastError = v.error().message;
    }
    return FVersaoAtual;
}

QString TUpdateChecker::VersaoSite()
{
    if (m_readSite)
        return FVersaoSite;
    m_readSite = true;
    FVersaoSite = unreachableVersion();
    if (!m_config.configured()) {
        m_lastError = QStringLiteral("Nenhum servidor de atualização configurado (urls/update).");
        return FVersaoSite;
    }
    retrieval::HttpsTransport transport;
    retrieval::HttpGetRequest request;
    request.url = m_config.versionFileUrl();
    request.headers = { QByteArrayLiteral("User-Agent: Pelim/1.0") };
    // The connect limit never exceeds the whole-answer limit: the defaults 15000 and 4000 give
    // 4000.
    request.connectTimeoutMs = std::min(m_config.connectTimeoutMs, m_config.versionTimeoutMs);
    request.receiveTimeoutMs = m_config.versionTimeoutMs;
    request.maxBytes = kMaxVersionFileBytes;
    const auto answer = transport.get(request);
    if (!answer) {
        // Prefers the transport error's detail, falling back to its message when the detail is
        // empty.
        m_lastError = answer.error().detail.isEmpty() ? answer.error().message : answer.error().detail;
        return FVersaoSite;
    }
    FVersaoSite = QString::fromUtf8(answer->body).trimmed();
    return FVersaoSite;
}

bool TUpdateChecker::Atualizado()
{
    // Both sides are cached text; this is exact string equality, and UpdateAvailable is its
    // negation.
    return VersaoAtual() == VersaoSite();
}

bool TUpdateChecker::UpdateAvailable()
{
    return VersaoAtual() != VersaoSite();
}

QString TUpdateChecker::UpdateAvailableString()
{
    const auto v = parseVersion(VersaoSite());
    if (!v)
        return {};
    // Returns empty when the published text does not parse; otherwise the four parsed parts are
    // formatted back after the fixed name.
    return QStringLiteral("%1 %2.%3.%4.%5 disponível").arg(QStringLiteral("KESTA")).arg((*v)[0]).arg((*v)[1]).arg((*v)[2]).arg((*v)[3]);
}

} // namespace kesta::update
