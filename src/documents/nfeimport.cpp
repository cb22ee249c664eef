#include "documents/nfeimport.h"

#include "database/dfeevents.h"

#include "documents/nfereader.h"
#include "documents/xmlstore.h"

#include "common/cpfcnpj.h"
#include "common/xmlstorepath.h"
#include "database/dmnota.h"

#include <QFileInfo>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kesta::documents {

namespace {

// Rows are written in one transaction per this many files: a commit forces the database to disk,
// and one per note would cost more than reading the note. A database error commits what came
// before it, so rows posted before an error stay.
constexpr int kFilesPerCommit = 100;

const QDateTime kZeroDate(QDate(1899, 12, 30), QTime(0, 0));

// The wall-clock time as the issuer wrote it; the column holds no zone.
QVariant timestampOf(const QDateTime &dt, const QVariant &fallback)
{
    if (!dt.isValid())
        return fallback;
    return QDateTime(dt.date(), dt.time());
}

QVariant numberOf(const QString &digits)
{
    bool ok = false;
    const qlonglong n = digits.toLongLong(&ok);
    return ok ? QVariant(n) : QVariant();
}

// Reads and parses the files on a second thread, in their order and a few files ahead, so that the
// parse of the next files overlaps the database and store work of this one. The reader touches no
// shared state; what it returns is handed over whole.
class ReadAhead
{
public:
    explicit ReadAhead(const QStringList &files) : m_files(files)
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

    // The next file's documents (or its error), in the order of the files.
    Result<QList<NFeDocument>> next()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_ready.empty(); });
        Result<QList<NFeDocument>> r = std::move(m_ready.front().docs);
        m_bytes -= m_ready.front().bytes;
        m_ready.pop_front();
        m_changed.notify_all();
        return r;
    }

private:
    // Far enough ahead to keep parsing while the import waits for the disk (the commit and the
    // store's flush every hundred files), and no more than this much text held at once.
    static constexpr size_t kAhead = 64;
    static constexpr qint64 kAheadBytes = 64 * 1024 * 1024;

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
                m_changed.wait(lock, [this] { return m_stop || m_ready.empty() || (m_ready.size() < kAhead && m_bytes < kAheadBytes); });
                if (m_stop)
                    return;
            }
            Parsed p{readNFeFile(file), 0};
            if (p.docs) {
                for (const NFeDocument &d : *p.docs)
                    p.bytes += d.originalXml.size();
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
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Parsed> m_ready;
    qint64 m_bytes = 0;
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
    return parts.join(QStringLiteral(", "));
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

Status NFeImporter::writeRow(const NFeDocument &doc, qint64 recipient, bool &created)
{
    db::DataSet &nota = m_dm.cdsNota;
    nota.close();
    nota.setParam(QStringLiteral("CPFCNPJ_CLIENTE"), QVariant(qlonglong(recipient)));
    nota.setParam(QStringLiteral("CHAVE"), doc.chave);
    if (Status st = nota.open(); !st)
        return st;
    created = nota.isEmpty();
    if (Status st = created ? nota.append() : nota.edit(); !st)
        return st;
    // Texts longer than their columns are cut to fit, as the database would refuse them whole.
    auto fit = [&nota](const QString &field, const QString &value) -> QVariant {
        const db::Column *c = nota.column(field);
        return c && c->length > 0 ? value.left(c->length) : value;
    };
    QList<std::pair<QString, QVariant>> values;
    if (created) {
        values << std::pair{QStringLiteral("CPFCNPJ_CLIENTE"), QVariant(qlonglong(recipient))}
               << std::pair{QStringLiteral("CHAVE"), QVariant(doc.chave)}
               << std::pair{QStringLiteral("TIPO_IMPORTACAO"), QVariant(QStringLiteral("X"))};
    }
    values << std::pair{QStringLiteral("CPFCNPJ"), numberOf(doc.emitente.cpfCnpj())}
           << std::pair{QStringLiteral("RAZAO_SOCIAL"), fit(QStringLiteral("RAZAO_SOCIAL"), doc.emitente.xNome)}
           << std::pair{QStringLiteral("IE"), fit(QStringLiteral("IE"), doc.emitente.IE)}
           << std::pair{QStringLiteral("DATA_EMISSAO"), timestampOf(doc.ide.dhEmi, QVariant())}
           << std::pair{QStringLiteral("TP_NF"), QVariant(doc.tpNFNumber())}
           << std::pair{QStringLiteral("VALOR"), QVariant::fromValue(doc.total.vNF.rescaled(2))}
           << std::pair{QStringLiteral("DATA_RECEBIMENTO"), timestampOf(doc.ide.dhSaiEnt, kZeroDate)}
           << std::pair{QStringLiteral("RESUMIDA"), QVariant(QStringLiteral("N"))}
           << std::pair{QStringLiteral("DOWNLOAD_XML"), QVariant(QStringLiteral("A"))};
    for (const auto &[field, value] : std::as_const(values)) {
        if (Status st = nota.setField(field, value); !st) {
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
    return placeEventFiles(m_dm.connection(), doc.chave, doc.emitente.xNome, doc.emitente.cpfCnpj());
}

bool NFeImporter::importFile(const QString &file, const QList<NFeDocument> &docs, ImportReport &report, XmlBatchWriter *batch)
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
        const QVariant dest = numberOf(doc.destinatario.cpfCnpj());
        if (dest.isNull() || !recipients.locate(QStringLiteral("CPFCNPJ"), dest)) {
            ++report.counts.notMatched;
            continue;
        }
        bool created = false;
        if (Status st = writeRow(doc, dest.toLongLong(), created); !st) {
            report.fatal = st.error();
            return false;
        }
        ++report.counts.imported;
        // The document's own text, so its signature still holds; written for new rows as well,
        // so every imported note shows with its XML.
        auto stored = storeNoteXml(doc.emitente.xNome, doc.emitente.cpfCnpj(), doc.chave, doc.originalXml, batch);
        if (!stored)
            report.storeFailures.append({file, stored.error()});
    }
    return true;
}

ImportReport NFeImporter::importFiles(const QStringList &files)
{
    ImportReport report;
    db::Connection &conn = m_dm.connection();
    const bool ownTransaction = !conn.inTransaction();
    int sinceCommit = 0;
    // Store files follow their rows: written with one flush per batch, and put in place only once
    // the rows are committed; a refused commit leaves the batch's files out (the writer removes
    // them). When the caller holds the transaction, the files go in place at each batch, before
    // the caller commits.
    XmlBatchWriter batch;
    m_dm.cdsCON_EmitDestOK.close();
    auto commit = [&]() -> bool {
        if (ownTransaction && conn.inTransaction()) {
            if (Status st = conn.commit(); !st) {
                report.fatal = st.error();
                return false;
            }
        }
        for (const XmlBatchWriter::Failure &f : batch.commit())
            report.storeFailures.append({f.path, f.error});
        return true;
    };
    ReadAhead reader(files);
    for (int i = 0; i < files.size(); ++i) {
        const QString &file = files[i];
        auto docs = reader.next();
        if (!docs) {
            ++report.counts.invalid;
            report.invalidFiles.append({file, docs.error()});
        } else {
            if (ownTransaction && !conn.inTransaction()) {
                if (Status st = conn.begin(); !st) {
                    report.fatal = st.error();
                    break;
                }
            }
            if (!importFile(file, *docs, report, &batch)) {
                // Firebird undid the failing statement only; what was posted before is kept.
                commit();
                break;
            }
            if (++sinceCommit >= kFilesPerCommit) {
                sinceCommit = 0;
                if (!commit())
                    break;
            }
        }
        if (progress)
            progress(i + 1, int(files.size()), file);
    }
    if (!report.fatal)
        commit();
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
    auto docs = readNFeFile(file);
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
    importFile(file, *docs, result.report, nullptr);
    m_dm.cdsCON_EmitDestOK.close();
    result.outcome = SingleOutcome::Done;
    return result;
}

} // namespace kesta::documents
