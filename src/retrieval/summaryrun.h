#pragma once

#include "common/result.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace kesta::db {
class DmNota;
}
namespace kesta::companies {
class CertificateContext;
}

namespace kesta::retrieval {

class ServiceClient;
struct DistDFeAnswer;

// One entry of the activity log, as the run reports it (`InsertMSG`).
struct RunLogEntry
{
    QString cpfcnpj;     // punctuated
    QString razaoSocial; // the certificate holder's name
    QString certificado; // serial + " - A1"/" - A3"; empty when no certificate was found
    QString msg;
    bool erro = false;
};

// What the run needs from whoever started it: the log, the progress text and the state prompt.
class SummaryRunObserver
{
public:
    virtual ~SummaryRunObserver() = default;
    virtual void InsertMSG(const RunLogEntry &entry) = 0;
    // The progress window's text (lines separated by '\n').
    virtual void setCaption(const QString &text) { Q_UNUSED(text) }
    // `InformaUF`: the state the user typed, "" when cancelled, or no value when nobody can be asked
    // (the command line): then the recipient is logged and skipped.
    virtual std::optional<QString> InformaUF(const QString &cpfcnpjFormatted, const QString &razaoSocial)
    {
        Q_UNUSED(cpfcnpjFormatted)
        Q_UNUSED(razaoSocial)
        return std::nullopt;
    }
};

struct SummaryRunResult
{
    bool noRecipients = false; // "Nenhum Destinatário encontrado": nothing was asked
    int recipients = 0;
    int total = 0;             // rows created
    int lote = 0;              // `FNewLote`: the batch, or 0 when nothing was created
    QString statusText;        // the main window's status bar
    int errorEntries = 0;
};

// What one recipient's request loop ended with.
struct RecipientOutcome
{
    int count = 0;        // rows created
    int lastCStat = 0;    // of the last answer
    QString lastMessage;  // its xMotivo
    std::optional<QDateTime> waitUntil; // asked nothing: the service's hour is not over
    bool blockedBy656 = false;
};

// The summary download run: for every active recipient with a valid certificate, the distribution
// service is asked by last NSU, answer after answer, until it has nothing more; each new summary or
// NF-e becomes one NOTA row of the run's batch. The service's rules are kept: each recipient starts
// from the last ultNSU the service returned (or the highest NSU stored, if larger), is not asked
// again within an hour of a 137 or a 656 answer, and a 656 answer is recorded, never retried.
class SummaryRun
{
public:
    SummaryRun(db::DmNota &dm, companies::CertificateContext &certificates, ServiceClient &client, SummaryRunObserver &observer);

    // Only this recipient (the command line's --cnpj); 0 for all.
    void setOnly(qint64 cpfcnpj) { m_only = cpfcnpj; }

    // `AtualizaTudo`. An error means the run could not go on at all (database gone, ...); per-recipient
    // failures are log entries.
    Result<SummaryRunResult> AtualizaTudo();

    // `RetornaNotas`, for the certificate loaded in the context.
    Result<RecipientOutcome> RetornaNotas(int lote);

    static int ibgeStateCode(const QString &uf); // -1 for letters not in the table

    // Stores one answer's documents for a recipient, walking from the last to the first: one NOTA row
    // per summary or NF-e whose key is new, and the NSU to continue from, in one transaction.
    // Returns the number of rows created. The program's control table must exist (DfeControlStore::ensure).
    Result<int> storeAnswer(qint64 cpfcnpj, int lote, const DistDFeAnswer &answer, qint64 nextNsu);

private:
    Result<QString> authorState(const QString &cpfcnpj, const QString &subjectUf, const QString &holder);

    db::DmNota &m_dm;
    companies::CertificateContext &m_certificates;
    ServiceClient &m_client;
    SummaryRunObserver &m_observer;
    qint64 m_only = 0;
};

} // namespace kesta::retrieval
