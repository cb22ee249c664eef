#pragma once

#include "common/cpfcnpj.h"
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
class DistributionService;
struct DistDFeAnswer;
struct DistributedDocument;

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
    std::optional<QDateTime> waitUntil; // asked nothing more: the service's hour is not over
    bool blockedBy656 = false;
    bool busyElsewhere = false;         // another run holds the recipient: nothing was asked
    QString error;                      // the request or storing that failed (rows stored before it stay)

    // NSUs the service handed out that are not here (gaps), asked one by one within its budget.
    qint64 gapAdded = 0;     // recorded as missing by this run
    qint64 gapRecovered = 0; // closed by this run (document stored, or the service has nothing there)
    qint64 gapMissing = 0;   // still missing when the run ended
    QDateTime gapNextAt;     // when the next of them may be asked
    QString gapError;        // why asking them stopped early, besides the budget
    QStringList refused;     // "NSU n: reason" of documents refused by this run
    qint64 gapExpired = 0;   // NSUs the service answered 632 for (more than three months old), with the older ones of their gaps
    QString gapWide;         // a gap too wide to be filled before the service lets go of it (said once per gap)

    int fullXml = 0;              // signed NF-e handed out by the service and written to the store
    int cienciaSent = 0;          // automatic Ciência registered (or already there)
    QStringList cienciaRefused;   // the service's refusals, one line each
    int cienciaPending = 0;       // left for the next run
    QString cienciaError;         // why they were left
};

// The summary download run: for every active recipient with a valid certificate, the distribution
// service is asked by last NSU, answer after answer, until it has nothing more; each new summary or
// NF-e becomes one NOTA row of the run's batch. The service's rules are kept: each recipient goes on
// from the last NSU whose answer was stored, stops when an answer reaches the service's maxNSU or
// finds nothing (137) and is then not asked again within the hour, and a 656 answer is recorded,
// never retried. Nothing the service handed out is lost: when the service's position is ahead of
// ours (an answer that never arrived or could not be stored), the range between is recorded as a
// gap and asked NSU by NSU, oldest first, within the service's 20 single queries an hour; a document
// that cannot be taken is recorded with its reason and the others of its answer are stored.
class SummaryRun
{
public:
    SummaryRun(db::DmNota &dm, companies::CertificateContext &certificates, ServiceClient &client, SummaryRunObserver &observer);

    // Only this recipient (the command line's --cnpj); 0 for all.
    void setOnly(CpfCnpj cpfcnpj) { m_only = cpfcnpj; }

    // `AtualizaTudo`. An error means the run could not go on at all (database gone, ...); per-recipient
    // failures are log entries.
    Result<SummaryRunResult> AtualizaTudo();

    // `RetornaNotas`, for the certificate loaded in the context.
    Result<RecipientOutcome> RetornaNotas(int lote);

    static int ibgeStateCode(const QString &uf); // -1 for letters not in the table

    // Stores one answer's documents for a recipient, walking from the last to the first: one NOTA row
    // per summary or NF-e whose key is new; refused documents are recorded with their reason. Runs
    // inside the caller's transaction. Returns the number of rows created. The program's control
    // tables must exist (DfeControlStore::ensure).
    Result<int> storeDocuments(CpfCnpj cpfcnpj, int lote, const DistDFeAnswer &answer, RecipientOutcome &out);

    // The automatic Ciência da Emissão of the recipient's waiting summaries (when it is on for the
    // recipient), in batches of the event service's size; what the service answered for leaves the
    // queue, the rest waits for the next run.
    void sendAutoCiencia(CpfCnpj cpfcnpj, RecipientOutcome &out);

    // The log line of a recipient's outcome.
    static RunLogEntry describe(const RecipientOutcome &outcome, RunLogEntry entry);

private:
    // Keeps a received event (its procEventoNFe file written beside its note) and applies it; the
    // refusal of a malformed one, an empty text when kept.
    Result<QString> storeEvent(CpfCnpj cnpjNumber, qint64 docNsu, const DistributedDocument &doc);
    Result<QString> authorState(const QString &cpfcnpj, const QString &subjectUf, const QString &holder);
    Status fillGaps(DistributionService &service, const QString &code, const QString &cnpj, CpfCnpj cnpjNumber, int lote,
                    RecipientOutcome &out);
    Status askByLastNsu(DistributionService &service, const QString &code, const QString &cnpj, CpfCnpj cnpjNumber, int lote,
                        RecipientOutcome &out);

    db::DmNota &m_dm;
    companies::CertificateContext &m_certificates;
    ServiceClient &m_client;
    SummaryRunObserver &m_observer;
    CpfCnpj m_only;
    bool m_autoCiencia = false; // of the recipient being worked on
};

} // namespace kesta::retrieval
