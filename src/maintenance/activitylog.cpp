#include "maintenance/activitylog.h"

#include "common/paths.h"

#include <QSaveFile>

namespace kesta::maintenance {

void ActivityLog::InsertMSG(const QString &CPFCNPJ, const QString &RAZAOSOCIAL, const QString &CERTIFICADO, const QString &MSG, const QString &erro)
{
    LogEntry e;
    e.CPFCNPJ = CPFCNPJ.left(24);
    e.RAZAOSOCIAL = RAZAOSOCIAL.left(128);
    e.CERTIFICADO = CERTIFICADO.left(256);
    e.ERRO = erro == QLatin1String("S") ? QStringLiteral("S") : QStringLiteral("N");
    e.MSG = (e.isError() ? QStringLiteral("#") + MSG : MSG).left(256);
    m_entries.append(e);
}

QByteArray ActivityLog::text() const
{
    QByteArray out;
    const QByteArray crlf("\r\n");
    for (const LogEntry &e : m_entries) {
        out += e.CPFCNPJ.toUtf8() + crlf;
        out += e.RAZAOSOCIAL.toUtf8() + crlf;
        out += e.CERTIFICADO.toUtf8() + crlf;
        out += "    " + e.MSG.toUtf8() + crlf;
        out += QByteArray(39, '-') + crlf;
        out += crlf;
    }
    return out;
}

Result<QString> ActivityLog::save(const QString &path) const
{
    const QString target = path.isEmpty() ? paths::logFile() : path;
    auto failed = [&target](const QString &cause) {
        return makeError(QStringLiteral("log.save"), QStringLiteral("Não foi possível gravar %1: %2").arg(target, cause));
    };
    // Written beside the target and put in its place only when whole, so a failed save leaves the
    // old file. Unbuffered: a write the disk refuses shows here (commit() reports no failed flush).
    QSaveFile f(target);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return failed(f.errorString());
    const QByteArray data = text();
    if (f.write(data) != data.size()) {
        const QString cause = f.errorString();
        f.cancelWriting();
        return failed(cause);
    }
    if (!f.commit())
        return failed(f.errorString());
    return target;
}

} // namespace kesta::maintenance
