#pragma once

#include "common/result.h"

#include <QList>
#include <QString>

namespace kesta::maintenance {

// One entry of the activity log.
struct LogEntry
{
    QString CPFCNPJ;     // punctuated
    QString RAZAOSOCIAL; // the certificate holder's name
    QString CERTIFICADO; // serial and kind; empty when no certificate was found
    QString MSG;         // starts with "#" for an error entry
    QString ERRO;        // "S" or "N"

    bool isError() const { return ERRO == QLatin1String("S"); }
};

// The activity log of a download run: one entry per recipient, in insertion order, kept in memory
// only; saved as text on request. `TKESTA_LOG` shows it.
class ActivityLog
{
public:
    // `InsertMSG`: when erro is "S" the stored MSG is "#" followed by the text.
    void InsertMSG(const QString &CPFCNPJ, const QString &RAZAOSOCIAL, const QString &CERTIFICADO, const QString &MSG, const QString &erro);

    const QList<LogEntry> &entries() const { return m_entries; }
    bool isEmpty() const { return m_entries.isEmpty(); }
    void clear() { m_entries.clear(); }

    // `FNewLote`: the batch the run imported; 0 when it imported nothing.
    int FNewLote = 0;

    // The text "Salvar Log" writes: per entry CPFCNPJ, RAZAOSOCIAL, CERTIFICADO on a line each, four
    // blanks and MSG, 39 hyphens, an empty line; CR LF line ends.
    QByteArray text() const;
    // Writes text() to a file, replacing it ("log.txt" in the data folder by default).
    Result<QString> save(const QString &path = {}) const;

    // `ACBrNFe1GerarLog`: a service failure is handled (comes back as a false result) exactly when
    // errors are not being raised.
    static bool ACBrNFe1GerarLog(const QString &ALogLine, bool exibirErroSchema)
    {
        Q_UNUSED(ALogLine)
        return !exibirErroSchema;
    }

private:
    QList<LogEntry> m_entries;
};

} // namespace kesta::maintenance
