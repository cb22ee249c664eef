#pragma once

#include "common/result.h"
#include "database/connection.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace kesta::db {

// A statement of a script and the line it starts on (0-based).
struct ScriptStatement
{
    QString sql;
    int line = 0;
};

// Splits a script on the terminator '^' (outside quotes); blank statements are dropped.
QList<ScriptStatement> splitScript(const QString &text, QChar terminator = QLatin1Char('^'));

// `TDM_Atualiza`: brings a database from its stored version to the current one on a connection of
// its own. Each version's script runs in one transaction with its version stamp; a failing
// statement is skipped and recorded in `FErros` (so the version is still stamped).
class Upgrader
{
public:
    static QString connectFailureMessage();

    // Connects on its own; on failure the error's message is connectFailureMessage().
    static Result<std::unique_ptr<Upgrader>> connect(const ConnectionParams &params);
    explicit Upgrader(std::unique_ptr<Connection> connection);

    QString databaseName() const;
    // `iVersaoDados`: the stored version, or 1000 when missing, not a number or unreadable.
    int readVersion();
    // The conversion line for a found version (empty when nothing is to be done).
    static QString conversionLine(int found);

    // "Atualizar": runs every version after `from` up to the current one. Status lines ("Versão....: ",
    // "  Início..: ", "  Término.: ") go to `status` as they happen.
    void run(int from, const std::function<void(const QString &)> &status);

    const QStringList &errors() const { return m_errors; } // `FErros`
    // Saves `FErros` as "YYYYMMDD-ERROS-ATUALIZACAO.TXT" in dir; returns the path.
    Result<QString> writeErrorFile(const QString &dir) const;

    Connection &connection() { return *m_conn; }

private:
    void onError(const QString &error, int line, const QString &sql);

    std::unique_ptr<Connection> m_conn;
    int m_versao = 0; // `FVersao`
    QStringList m_errors;
};

} // namespace kesta::db
