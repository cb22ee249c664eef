#pragma once

#include "common/result.h"
#include "documents/nfedocument.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kesta::db {
class DmNota;
}

// Importing NF-e XML files into note rows: each document becomes (or completes) the row of the
// registered recipient it is addressed to, and its own text goes into the XML store. Free of any
// window: the main window, the notes window and kesta-cli drive it and show what it reports.
namespace kesta::documents {

struct ImportCounts
{
    int imported = 0;   // documents written to a row, their XML in the store
    int notMatched = 0; // documents whose dest is no active recipient with a valid certificate
    int invalid = 0;    // files without a readable NF-e
    int notStored = 0;  // documents whose XML could not be stored (no row written for them)
    // Of the imported, those marked: a signature that does not hold, or none.
    int signatureInvalid = 0;
    int unsignedImported = 0;
    int signatureRefused = 0; // documents refused for either (setting "recusar"; nothing written)

    ImportCounts &operator+=(const ImportCounts &o)
    {
        imported += o.imported;
        notMatched += o.notMatched;
        invalid += o.invalid;
        notStored += o.notStored;
        signatureInvalid += o.signatureInvalid;
        unsignedImported += o.unsignedImported;
        signatureRefused += o.signatureRefused;
        return *this;
    }
};

// The status text: the parts present, in the order imported, not matched, invalid, not stored,
// with an invalid signature, without signature, refused for their signature, joined by ", ". Empty when every counter is zero.
QString importStatusText(const ImportCounts &counts);

struct ImportProblem
{
    QString file;
    Error error;
};

// What the import does with a document whose signature does not hold or that has none (the setting
// importacao/assinaturaInvalida).
enum class SignaturePolicy {
    Mark,   // "marcar": imported, with a mark the notes list shows (db::SignatureMarkStore)
    Refuse, // "recusar": neither stored nor written
};
// The setting's value; an error naming the setting for a value that is neither.
Result<SignaturePolicy> signaturePolicyFromSettings();

// A document whose signature does not hold or is missing.
struct SignatureProblem
{
    QString file;
    QString chave;
    SignatureCheck check;
    bool refused = false;
    bool keptStored = false; // refused because a note whose signature holds is stored for that key

    // One line for a person: "NF-e <key>: assinatura inválida (<reason>); importada com marca" or "...; recusada".
    QString text() const;
};

struct ImportReport
{
    ImportCounts counts;
    QList<ImportProblem> invalidFiles;  // why each invalid file was refused
    QList<ImportProblem> storeFailures; // documents whose XML file could not be written (the system's reason)
    QList<SignatureProblem> signatureProblems; // marked or refused (those marked and then not written are not listed)
    std::optional<Error> fatal;         // a database error ended the import; rows posted before stay
    bool interrupted = false;           // a stop request ended it between two files; those before are in
};

class NFeImporter
{
public:
    explicit NFeImporter(db::DmNota &dm);

    // Checks each document's signature (see documents/nfesignature.h) and acts by the setting; off only
    // for measurements (the documents are then neither marked nor refused, and keep their marks).
    bool verifySignatures = true;

    // Called after each file (done of total), e.g. for a progress line.
    std::function<void(int done, int total, const QString &file)> progress;

    // Main window import: every file, in order.
    ImportReport importFiles(const QStringList &files);

    // The current row of the notes window.
    struct NoteRow
    {
        CpfCnpj cpfcnpjCliente;
        QString chave;
        QString razaoSocial; // RAZAO_SOCIAL and CPFCNPJ locate the row's store file
        QString cpfcnpj;
    };
    enum class SingleOutcome {
        Declined,  // the user kept the XML already imported
        Cancelled, // no file chosen
        WrongNote, // "O XML não pertence à esta nota": nothing written
        Done       // see the report
    };
    struct SingleResult
    {
        SingleOutcome outcome = SingleOutcome::Cancelled;
        ImportReport report;
    };
    static QString replaceQuestion();  // "Um XML já foi importado para esta nota. Deseja subistituir?"
    static QString wrongNoteMessage(); // "O XML não pertence à esta nota"

    // Notes window import for one row. confirmReplace is asked replaceQuestion() when the row's
    // XML is already in the store; chooseFile returns the chosen file or an empty text.
    SingleResult importForNote(const NoteRow &row, const std::function<bool(const QString &question)> &confirmReplace,
                               const std::function<QString()> &chooseFile);

private:
    // What a note row takes from its document.
    struct RowFields
    {
        QString chave, xNome, IE;
        CpfCnpj issuer; // the emitter's CNPJ or CPF
        QDateTime dhEmi, dhSaiEnt;
        int tpNF = -1;
        Decimal vNF;
    };
    // A document whose XML is stored (or staged in a batch) and whose row is still to be written.
    struct PendingRow
    {
        QString file;
        QString path; // in the store
        RowFields fields;
        CpfCnpj recipient;
        SignatureCheck signature;
    };
    // One file's documents: each matched one is stored (or staged in batch) and queued for its row.
    // Returns false on a fatal error.
    bool importFile(const QString &file, const QList<NFeDocument> &docs, ImportReport &report, class XmlBatchWriter *batch,
                    QList<PendingRow> &pending);
    // The rows of the documents whose files are in place; returns false on a database error.
    bool writeRows(const QList<PendingRow> &pending, ImportReport &report, QStringList &written);
    Status writeRow(const RowFields &doc, CpfCnpj recipient, bool &created);
    // Reads the setting, makes the marks' table and reads which notes have a mark; false (with
    // report.fatal) when one of these fails. Outside any transaction of the import.
    bool storedDiffers(const NFeDocument &doc);
    bool prepareSignatures(ImportReport &report);
    // The note's mark after its row was written: kept for a failing signature, dropped for one that holds.
    Status recordSignature(const PendingRow &p, ImportReport &report);

    db::DmNota &m_dm;
    SignaturePolicy m_policy = SignaturePolicy::Mark;
    QSet<QString> m_marked; // db::SignatureMarkStore::noteId of the notes with a mark
    QSet<QString> m_validPlanned; // the same ids, of notes this import is writing with a signature that holds
};

} // namespace kesta::documents
