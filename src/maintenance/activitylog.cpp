#include "maintenance/activitylog.h"

#include "common/paths.h"

#include <QFile>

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
    QFile f(target);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return makeError(QStringLiteral("log.save"), QStringLiteral("Não foi possível gravar %1: %2").arg(target, f.errorString()));
    const QByteArray data = text();
    if (f.write(data) != data.size())
        return makeError(QStringLiteral("log.save"), QStringLiteral("Não foi possível gravar %1: %2").arg(target, f.errorString()));
    return target;
}

} // namespace kesta::maintenance
