/*
 * Brings a database from its stored version up to kCurrentVersion, one version at a time.
 * splitScript cuts each upgrade text into statements at a terminator outside single quotes, noting
 * the line each starts on. run executes each version's statements in one transaction. A failing
 * statement is logged through onError into m_errors and the run goes on. The run stops only when a
 * version cannot begin or commit, or the CPF/CNPJ conversion fails. writeErrorFile saves m_errors.
 */
#include "database/upgrader.h"

#include "database/cpfcnpjcolumns.h"
#include "database/schema.h"

#include "common/clock.h"

#include <QDir>
#include <QSaveFile>

namespace kesta::db {

QList<ScriptStatement> splitScript(const QString &text, QChar terminator)
{
    QList<ScriptStatement> out;
    QString current;
    int line = 0;
    int startLine = -1;
    bool inQuote = false;
    for (QChar c : text) {
        if (c == QLatin1Char('\'')) {
            // A doubled quote '' toggles twice, so the quoted state stays correct.
            inQuote = !inQuote;
        }
        if (!inQuote && c == terminator) {
            // Empty pieces, such as the gap in "^^", are dropped.
            if (!current.trimmed().isEmpty())
                out.append(ScriptStatement{current.trimmed(), startLine < 0 ? line : startLine});
            current.clear();
            startLine = -1;
            continue;
        }
        // The recorded line is that of the statement's first non-space character, so leading
        // newlines do not shift it.
        if (startLine < 0 && !c.isSpace())
            startLine = line;
        current += c;
        if (c == QLatin1Char('\n'))
            ++line;
    }
    // Text after the last terminator still counts as a statement.
    if (!current.trimmed().isEmpty())
        out.append(ScriptStatement{current.trimmed(), startLine < 0 ? line : startLine});
    return out;
}

QString Upgrader::connectFailureMessage()
{
    return QStringLiteral("Não consegui me conectar ao banco de dados.\n\nPossíveis causas:\n\n. O FirebirdSQL Server não foi instalado corretamente.");
}

Result<std::unique_ptr<Upgrader>> Upgrader::connect(const ConnectionParams &params)
{
    auto conn = Connection::open(params);
    if (!conn)
        return makeError(QStringLiteral("upgrade.connect"), connectFailureMessage(), conn.error().detail);
    return std::make_unique<Upgrader>(std::move(conn.value()));
}

Upgrader::Upgrader(std::unique_ptr<Connection> connection)
    : m_conn(std::move(connection))
{
    // A lock held by another user is recorded as the statement's error, never waited for.
    m_conn->setLockWait(Connection::LockWait::NoWait);
}

QString Upgrader::databaseName() const
{
    return m_conn->database();
}

int Upgrader::readVersion()
{
    // A missing or unreadable version counts as 1000, so every upgrade from 1001 runs.
    return storedVersion(*m_conn).value_or(kBaseVersion);
}

QString Upgrader::conversionLine(int found)
{
    // Found 1005 gives "Convertendo sua versão (1005) para a versão atual (1010)". 1010 or higher
    // gives an empty line.
    if (found > kCurrentVersion - 1)
        return {};
    return QStringLiteral("Convertendo sua versão (%1) para a versão atual (%2)").arg(found).arg(kCurrentVersion);
}

void Upgrader::onError(const QString &error, int line, const QString &sql)
{
    QString oneLine = error;
    // Each error is logged as four lines: the version, the line and SQL, the error folded onto one
    // line, and a blank separator.
    oneLine.replace(QLatin1String("\r\n"), QLatin1String(" ")).replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    m_errors << QStringLiteral("VERSAO: %1").arg(m_versao, 3, 10, QLatin1Char('0'));
    m_errors << QStringLiteral("   SQL: (%1) %2").arg(line).arg(sql);
    m_errors << QStringLiteral(" ERROR: ") + oneLine;
    m_errors << QString();
}

void Upgrader::run(int from, const std::function<void(const QString &)> &status)
{
    const auto now = [] { return Clock::instance().now().time().toString(QStringLiteral("HH:mm:ss")); };
    // From 1008, this runs 1009 and then 1010.
    for (int v = from + 1; v <= kCurrentVersion; ++v) {
        status(QStringLiteral("Versão....: %1").arg(v));
        status(QStringLiteral("  Início..: ") + now());
        m_versao = v;
        // A version that cannot start or be committed is undone whole: say so, or the run would look
        // like a success with the version's changes and stamp rolled back.
        bool stop = false;
        if (v == kCpfCnpjTextVersion) {
            // Steps of their own transactions, resumed where a stopped run left them; the version is
            // stamped only when every one is done.
            if (m_conn->inTransaction())
                (void)m_conn->commit();
            if (const Status s = convertCpfCnpjColumns(*m_conn, status); !s) {
                onError(s.error().fullText(), 0, QStringLiteral("CPF/CNPJ"));
                break;
            }
        }
        if (!m_conn->inTransaction()) {
            if (const Status s = m_conn->begin(); !s) {
                onError(s.error().fullText(), 0, QStringLiteral("BEGIN"));
                stop = true;
            }
        }
        if (!stop) {
            // The remaining statements and the commit go ahead even after a statement fails, so
            // the version is stamped anyway and its status line reads COM ERROS.
            for (const ScriptStatement &st : splitScript(upgradeText(v))) {
                const Status s = m_conn->execute(st.sql);
                if (!s)
                    onError(s.error().message, st.line, st.sql);
            }
            if (const Status s = m_conn->commit(); !s) {
                onError(s.error().fullText(), 0, QStringLiteral("COMMIT"));
                stop = true;
            }
        }
        if (stop) {
            (void)m_conn->rollback();
            break;
        }
        // m_errors is never cleared during the run, so once any version has logged an error, every
        // later version also reads COM ERROS.
        status(QStringLiteral("  Término.: ") + now() + (m_errors.isEmpty() ? QStringLiteral(" (Ok!)") : QStringLiteral(" (COM ERROS)")));
        status(QString());
    }
    if (!m_conn->inTransaction() && m_conn->begin())
        (void)m_conn->commit();
}

Result<QString> Upgrader::writeErrorFile(const QString &dir) const
{
    // The file is named from Clock's date as yyyyMMdd followed by "-ERROS-ATUALIZACAO.TXT", in the
    // folder given.
    const QString name = Clock::instance().today().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral("-ERROS-ATUALIZACAO.TXT");
    const QString path = QDir(dir).filePath(name);
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Unbuffered))
        return makeError(QStringLiteral("upgrade.errfile"), QStringLiteral("Não foi possível gravar %1").arg(path), f.errorString());
    const QByteArray text = m_errors.join(QLatin1Char('\n')).toUtf8() + '\n';
    if (f.write(text) != text.size()) {
        const QString cause = f.errorString();
        // cancelWriting discards the temporary file, so an existing file of that name is left as
        // it was.
        f.cancelWriting();
        return makeError(QStringLiteral("upgrade.errfile"), QStringLiteral("Não foi possível gravar %1").arg(path), cause);
    }
    if (!f.flush() || !f.commit()) // commit() alone does not report a failed flush
        return makeError(QStringLiteral("upgrade.errfile"), QStringLiteral("Não foi possível gravar %1").arg(path), f.errorString());
    return path;
}

} // namespace kesta::db
