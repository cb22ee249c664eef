#include "documents/nfeimport.h"

#include "database/dfeevents.h"
#include "database/signaturemarks.h"

#include "documents/nfereader.h"
#include "documents/nfesignature.h"
#include "documents/xmlstore.h"

#include "common/cpfcnpj.h"
#include "common/clock.h"
#include "common/paths.h"
#include "common/settings.h"
#include "common/stopsignal.h"
#include "common/xmlstorepath.h"
#include "database/dmnota.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <condition_variable>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <deque>
#include <mutex>
#include <thread>

namespace kesta::documents {

namespace {

// Rows are written in one transaction per this many files: a commit forces the database to disk,
// and one per note would cost more than reading the note. A database error commits what came
// before it, so rows posted before an error stay.
constexpr int kFilesPerCommit = 100;
// A file may hold many documents: a batch ends after this many rows as well.
constexpr qsizetype kRowsPerCommit = 1000;

const QDateTime kZeroDate(QDate(1899, 12, 30), QTime(0, 0));

// The wall-clock time as the issuer wrote it; the column holds no zone.
QVariant timestampOf(const QDateTime &dt, const QVariant &fallback)
{
    if (!dt.isValid())
        return fallback;
    return QDateTime(dt.date(), dt.time());
}


// Reads and parses the files on a second thread, in their order and a few files ahead, so that the
// parse of the next files overlaps the database and store work of this one. The reader touches no
// shared state; what it returns is handed over whole.
class ReadAhead
{
public:
    ReadAhead(const QStringList &files, const NFeReadOptions &options) : m_files(files), m_options(options)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~ReadAhead()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    // The next file's documents (or its error), in the order of the files. What the previous call
    // handed over counts as held until this call: the caller is done with it by then.
    Result<QList<NFeDocument>> next()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const qint64 done = std::exchange(m_handed, 0);
        m_bytes -= done;
#ifdef __GLIBC__
        // A file read into much leaves its memory with the allocator, which keeps it: give it back,
        // or the next such file adds to it.
        if (done > kTrimAfterBytes)
            ::malloc_trim(0);
#endif
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_ready.empty(); });
        Result<QList<NFeDocument>> r = std::move(m_ready.front().docs);
        m_handed = m_ready.front().bytes;
        m_ready.pop_front();
        return r;
    }

private:
    // Far enough ahead to keep parsing while the import waits for the disk (the commit and the
    // store's flush every hundred files), and no more than this much read into memory at once.
    static constexpr size_t kAhead = 64;
    static constexpr qint64 kAheadBytes = 32 * 1024 * 1024;
    static constexpr qint64 kTrimAfterBytes = 16 * 1024 * 1024;

    struct Parsed
    {
        Result<QList<NFeDocument>> docs;
        qint64 bytes = 0;
    };

    void run()
    {
        for (const QString &file : m_files) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Nothing held, or little: a file read into much is not joined by another.
                m_changed.wait(lock, [this] { return m_stop || m_bytes == 0 || (m_ready.size() < kAhead && m_bytes < kAheadBytes); });
                if (m_stop)
                    return;
            }
            Parsed p{readNFeFile(file, m_options), 0};
            if (p.docs) {
                for (const NFeDocument &d : *p.docs)
                    p.bytes += approximateSize(d);
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_bytes += p.bytes;
                m_ready.push_back(std::move(p));
            }
            m_changed.notify_all();
        }
    }

    const QStringList m_files;
    const NFeReadOptions m_options;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Parsed> m_ready;
    qint64 m_bytes = 0;  // read and not yet done with: queued, and the file handed last
    qint64 m_handed = 0; // of those, the file handed last
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace

QString importStatusText(const ImportCounts &c)
{
    QStringList parts;
    if (c.imported > 0)
        parts << QString::number(c.imported) + QStringLiteral(" XML(s) importado(s)");
    if (c.notMatched > 0)
        parts << QString::number(c.notMatched) + QStringLiteral(" XML(s) com Certificado Digital não encontrado, vencido ou inativo");
    if (c.invalid > 0)
        parts << QString::number(c.invalid) + QStringLiteral(" XML(s) inválido(s)");
    if (c.notStored > 0)
        parts << QString::number(c.notStored) + QStringLiteral(" XML(s) não salvo(s)");
    if (c.signatureInvalid > 0)
        parts << QString::number(c.signatureInvalid) + QStringLiteral(" XML(s) importado(s) com assinatura inválida");
    if (c.unsignedImported > 0)
        parts << QString::number(c.unsignedImported) + QStringLiteral(" XML(s) importado(s) sem assinatura");
    if (c.signatureRefused > 0)
        parts << QString::number(c.signatureRefused) + QStringLiteral(" XML(s) recusado(s) por assinatura inválida ou ausente");
    return parts.join(QStringLiteral(", "));
}

Result<SignaturePolicy> signaturePolicyFromSettings()
{
    const QString key = QStringLiteral("importacao/assinaturaInvalida");
    const QString value = Settings::instance().value(key).trimmed().toLower();
    if (value == QLatin1String("marcar"))
        return SignaturePolicy::Mark;
    if (value == QLatin1String("recusar"))
        return SignaturePolicy::Refuse;
    return makeError(QStringLiteral("import.setting"),
                     QStringLiteral("Configuração %1 inválida: \"%2\" (use marcar ou recusar).").arg(key, value.left(40)));
}

QString SignatureProblem::text() const
{
    return QStringLiteral("NF-e %1: %2 (%3); %4")
        .arg(chave, signatureStateText(check.state), check.reason,
             keptStored ? QStringLiteral("recusada: a NF-e guardada, de assinatura válida, não é substituída")
             : refused  ? QStringLiteral("recusada (importacao/assinaturaInvalida = recusar)")
                        : QStringLiteral("importada com marca"));
}

NFeImporter::NFeImporter(db::DmNota &dm)
    : m_dm(dm)
{
}

QString NFeImporter::replaceQuestion()
{
    return QStringLiteral("Um XML já foi importado para esta nota. Deseja subistituir?");
}

QString NFeImporter::wrongNoteMessage()
{
    return QStringLiteral("O XML não pertence à esta nota");
}

Status NFeImporter::writeRow(const RowFields &doc, CpfCnpj recipient, bool &created)
{
    db::DataSet &nota = m_dm.cdsNota;
    nota.close();
    nota.setParam(QStringLiteral("CPFCNPJ_CLIENTE"), db::sqlValue(recipient));
    nota.setParam(QStringLiteral("CHAVE"), doc.chave);
    if (Status st = nota.open(); !st)
        return st;
    created = nota.isEmpty();
    if (Status st = created ? nota.append() : nota.edit(); !st)
        return st;
    QList<std::pair<QString, QVariant>> values;
    if (created) {
        values << std::pair{QStringLiteral("CPFCNPJ_CLIENTE"), db::sqlValue(recipient)}
               << std::pair{QStringLiteral("CHAVE"), QVariant(doc.chave)}
               << std::pair{QStringLiteral("TIPO_IMPORTACAO"), QVariant(QStringLiteral("X"))};
    }
    values << std::pair{QStringLiteral("CPFCNPJ"), db::sqlValue(doc.issuer)}
           << std::pair{QStringLiteral("DATA_EMISSAO"), timestampOf(doc.dhEmi, QVariant())}
           << std::pair{QStringLiteral("TP_NF"), QVariant(doc.tpNF)}
           << std::pair{QStringLiteral("VALOR"), QVariant::fromValue(doc.vNF.rescaled(2))}
           << std::pair{QStringLiteral("RESUMIDA"), QVariant(QStringLiteral("N"))}
           << std::pair{QStringLiteral("DOWNLOAD_XML"), QVariant(QStringLiteral("A"))};
    // A file without dhSaiEnt keeps the date a row already holds (the receipt date of its summary).
    if (created || doc.dhSaiEnt.isValid())
        values << std::pair{QStringLiteral("DATA_RECEBIMENTO"), timestampOf(doc.dhSaiEnt, kZeroDate)};
    for (const auto &[field, value] : std::as_const(values)) {
        if (Status st = nota.setField(field, value); !st) {
            nota.cancel();
            return st;
        }
    }
    // Texts from the file, cut to their columns.
    for (const auto &[field, value] : {std::pair{QStringLiteral("RAZAO_SOCIAL"), doc.xNome}, std::pair{QStringLiteral("IE"), doc.IE}}) {
        if (Status st = nota.setText(field, value); !st) {
            nota.cancel();
            return st;
        }
    }
    if (Status st = nota.post(); !st)
        return st;
    if (!created)
        return {};
    // A cancellation the download run received before this note.
    db::DfeEventStore events(m_dm.connection());
    auto made = events.made();
    if (!made)
        return made.error();
    if (!*made)
        return {};
    if (Status st = events.applyTo(doc.chave); !st)
        return st;
    return placeEventFiles(m_dm.connection(), doc.chave, doc.xNome, doc.issuer.text());
}

bool NFeImporter::importFile(const QString &file, const QList<NFeDocument> &docs, ImportReport &report, XmlBatchWriter *batch,
                             QList<PendingRow> &pending)
{
    // The recipients a document may be imported for: active, certificate valid and known. Read once
    // per import (the callers close the list first); nothing changes them while files are read.
    db::DataSet &recipients = m_dm.cdsCON_EmitDestOK;
    if (!recipients.isOpen()) {
        if (Status st = recipients.open(); !st) {
            report.fatal = st.error();
            return false;
        }
    }
    for (const NFeDocument &doc : docs) {
        // A foreign buyer (no CNPJ nor CPF) can be no recipient of ours.
        const CpfCnpj dest = doc.destinatario.id();
        if (dest.isNull() || !recipients.locate(QStringLiteral("CPFCNPJ"), db::sqlValue(dest))) {
            ++report.counts.notMatched;
            continue;
        }
        const bool failing = doc.signature.state == SignatureState::Invalid || doc.signature.state == SignatureState::Missing;
        if (failing && m_policy == SignaturePolicy::Refuse) {
            ++report.counts.signatureRefused;
            report.signatureProblems.append({file, doc.chave, doc.signature, true});
            continue;
        }
        // A note stored without a mark (its signature held, or it came from the service) is never
        // replaced by one whose signature does not hold; the same file imported again is marked.
        const QString id = db::SignatureMarkStore::noteId(dest, doc.chave);
        if (failing && verifySignatures && (m_validPlanned.contains(id) || (!m_marked.contains(id) && storedDiffers(doc)))) {
            ++report.counts.signatureRefused;
            report.signatureProblems.append({file, doc.chave, doc.signature, true, true});
            continue;
        }
        if (!failing && verifySignatures)
            m_validPlanned.insert(id);
        // The document's own text, so its signature still holds; written for new rows as well,
        // so every imported note shows with its XML. The file goes first: a stored file without
        // its row is harmless, a row promising a file that is not there is not.
        auto stored = storeNoteXml(doc.emitente.xNome, doc.emitente.cpfCnpj(), doc.chave, doc.originalXml, batch);
        if (!stored) {
            ++report.counts.notStored;
            report.storeFailures.append({file, stored.error()});
            continue;
        }
        pending.append(PendingRow{file, *stored,
                                  RowFields{doc.chave, doc.emitente.xNome, doc.emitente.IE, doc.emitente.id(), doc.ide.dhEmi,
                                            doc.ide.dhSaiEnt, doc.tpNFNumber(), doc.total.vNF},
                                  dest, doc.signature});
    }
    return true;
}

bool NFeImporter::writeRows(const QList<PendingRow> &pending, ImportReport &report, QStringList &written)
{
    for (const PendingRow &p : pending) {
        bool created = false;
        if (Status st = writeRow(p.fields, p.recipient, created); !st) {
            report.fatal = st.error();
            return false;
        }
        if (Status st = recordSignature(p, report); !st) {
            report.fatal = st.error();
            return false;
        }
        ++report.counts.imported;
        written.append(p.path);
    }
    return true;
}

// Whether another text of the note is stored already (a file that cannot be read counts as another).
bool NFeImporter::storedDiffers(const NFeDocument &doc)
{
    const QString path = xmlstore::formataDirFileNFE(doc.emitente.xNome, doc.emitente.cpfCnpj(), doc.chave, false);
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return false;
    // As the store writes it (with its declaration).
    const QByteArray text = withUtf8Declaration(doc.originalXml);
    QFile f(path);
    if (f.size() != text.size() || !f.open(QIODevice::ReadOnly))
        return true;
    return f.readAll() != text;
}

bool NFeImporter::prepareSignatures(ImportReport &report)
{
    m_marked.clear();
    m_validPlanned.clear();
    if (!verifySignatures)
        return true;
    auto policy = signaturePolicyFromSettings();
    if (!policy) {
        report.fatal = policy.error();
        return false;
    }
    m_policy = *policy;
    db::SignatureMarkStore marks(m_dm.connection());
    if (Status st = marks.ensure(); !st) {
        report.fatal = st.error();
        return false;
    }
    auto marked = marks.markedNotes();
    if (!marked) {
        report.fatal = marked.error();
        return false;
    }
    m_marked = std::move(*marked);
    return true;
}

Status NFeImporter::recordSignature(const PendingRow &p, ImportReport &report)
{
    const SignatureState state = p.signature.state;
    if (state == SignatureState::NotChecked)
        return {};
    db::SignatureMarkStore marks(m_dm.connection());
    const QString id = db::SignatureMarkStore::noteId(p.recipient, p.fields.chave);
    if (state == SignatureState::Valid) {
        // A note imported again with a signature that holds loses the mark of an earlier file.
        if (!m_marked.contains(id))
            return {};
        if (Status st = marks.clear(p.recipient, p.fields.chave); !st)
            return st;
        m_marked.remove(id);
        return {};
    }
    db::SignatureMark mark{p.recipient, p.fields.chave,
                           state == SignatureState::Missing ? db::SignatureMark::kUnsigned : db::SignatureMark::kInvalid,
                           p.signature.reason, Clock::instance().now(), p.file};
    if (Status st = marks.mark(mark); !st)
        return st;
    m_marked.insert(id);
    ++(state == SignatureState::Missing ? report.counts.unsignedImported : report.counts.signatureInvalid);
    report.signatureProblems.append({p.file, p.fields.chave, p.signature, false});
    return {};
}

ImportReport NFeImporter::importFiles(const QStringList &files)
{
    ImportReport report;
    db::Connection &conn = m_dm.connection();
    if (!prepareSignatures(report))
        return report;
    const bool ownTransaction = !conn.inTransaction();
    // What a killed import left behind: files never put in place, of rows never written.
    removeStaleTemporaries(paths::notesDir());
    int sinceCommit = 0;
    // Files before rows: a batch's files are written with one flush and put in place, then the
    // rows of the files that are in place are written and committed. A crash leaves files without
    // rows at worst (the next import writes them again), never rows without files. A refused
    // commit removes the files the batch created.
    XmlBatchWriter batch;
    QList<PendingRow> pending;
    m_dm.cdsCON_EmitDestOK.close();
    auto flush = [&]() -> bool {
        QHash<QString, QString> sourceOf;
        for (const PendingRow &p : std::as_const(pending))
            sourceOf.insert(p.path, p.file);
        QSet<QString> failed;
        for (const XmlBatchWriter::Failure &f : batch.commit()) {
            failed.insert(f.path);
            ++report.counts.notStored;
            report.storeFailures.append({sourceOf.value(f.path, f.path), f.error});
        }
        QList<PendingRow> ready;
        for (PendingRow &p : pending) {
            if (!failed.contains(p.path))
                ready.append(std::move(p));
        }
        pending.clear();
        if (ready.isEmpty())
            return true;
        if (ownTransaction && !conn.inTransaction()) {
            if (Status st = conn.begin(); !st) {
                report.fatal = st.error();
                batch.removeNewFiles(QStringList(sourceOf.keyBegin(), sourceOf.keyEnd()));
                return false;
            }
        }
        QStringList written;
        const ImportCounts before = report.counts;
        const qsizetype problemsBefore = report.signatureProblems.size();
        // Firebird undoes a failing statement only; what was posted before it is kept.
        const bool rowsOk = writeRows(ready, report, written);
        QStringList unwritten;
        for (const PendingRow &p : std::as_const(ready)) {
            if (!written.contains(p.path))
                unwritten.append(p.path);
        }
        if (ownTransaction && conn.inTransaction()) {
            if (Status st = conn.commit(); !st) {
                report.fatal = st.error();
                report.counts.imported -= int(written.size());
                report.counts.signatureInvalid = before.signatureInvalid;
                report.counts.unsignedImported = before.unsignedImported;
                report.signatureProblems.resize(problemsBefore);
                (void)conn.rollback();
                batch.removeNewFiles(written + unwritten);
                return false;
            }
        }
        batch.removeNewFiles(unwritten);
        return rowsOk;
    };
    ReadAhead reader(files, NFeReadOptions{verifySignatures});
    for (int i = 0; i < files.size(); ++i) {
        // A stop request ends the import between two files: what was imported so far is committed.
        if (stop::stopRequested()) {
            report.interrupted = true;
            break;
        }
        const QString &file = files[i];
        auto docs = reader.next();
        if (!docs) {
            ++report.counts.invalid;
            report.invalidFiles.append({file, docs.error()});
        } else {
            if (!importFile(file, *docs, report, &batch, pending))
                break;
            if (++sinceCommit >= kFilesPerCommit || pending.size() >= kRowsPerCommit) {
                sinceCommit = 0;
                if (!flush())
                    break;
            }
        }
        if (progress)
            progress(i + 1, int(files.size()), file);
    }
    if (!report.fatal)
        flush();
    else if (ownTransaction && conn.inTransaction())
        (void)conn.rollback();
    m_dm.cdsCON_EmitDestOK.close();
    return report;
}

NFeImporter::SingleResult NFeImporter::importForNote(const NoteRow &row, const std::function<bool(const QString &)> &confirmReplace,
                                                     const std::function<QString()> &chooseFile)
{
    SingleResult result;
    const QString existing = xmlstore::formataDirFileNFE(row.razaoSocial, row.cpfcnpj, row.chave, false);
    if (!existing.isEmpty() && QFileInfo::exists(existing)) {
        if (!confirmReplace || !confirmReplace(replaceQuestion())) {
            result.outcome = SingleOutcome::Declined;
            return result;
        }
    }
    const QString file = chooseFile ? chooseFile() : QString();
    if (file.isEmpty()) {
        result.outcome = SingleOutcome::Cancelled;
        return result;
    }
    if (!prepareSignatures(result.report)) {
        result.outcome = SingleOutcome::Done;
        return result;
    }
    auto docs = readNFeFile(file, NFeReadOptions{verifySignatures});
    if (!docs) {
        ++result.report.counts.invalid;
        result.report.invalidFiles.append({file, docs.error()});
        result.outcome = SingleOutcome::Done;
        return result;
    }
    if (docs->first().chave != row.chave) {
        result.outcome = SingleOutcome::WrongNote;
        return result;
    }
    m_dm.cdsCON_EmitDestOK.close();
    QList<PendingRow> pending;
    QStringList written;
    if (importFile(file, *docs, result.report, nullptr, pending))
        writeRows(pending, result.report, written);
    m_dm.cdsCON_EmitDestOK.close();
    result.outcome = SingleOutcome::Done;
    return result;
}

} // namespace kesta::documents
