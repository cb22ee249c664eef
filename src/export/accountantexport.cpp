/*
 * Builds one ZIP for an accountant from a list of note rows: each note's stored XML, optionally a
 * DANFE PDF made from it, plus notas.csv with every note and notas_sem_xml.csv with those whose
 * XML file is missing. exportNotes sorts the rows into recipient/month folders and hands each file
 * to Archive, which wraps a libzip archive written under a hidden temporary name and renamed over
 * the output only once complete. One Progress value is shared by exportNotes and the libzip
 * callbacks, so the caller's callback or the global stop request can cancel either the collection
 * loop or zip_close. Archive must be opened, filled, closed and then finished, in that order.
 */
#include "export/accountantexport.h"

#include "common/cpfcnpj.h"

#include "browsing/notecsv.h"
#include "common/paths.h"
#include "common/stopsignal.h"
#include "common/xmlstorepath.h"
#include "danfe/danfepdf.h"
#include "danfe/danfesource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesta::exporting {

namespace {

// The user message is fixed; the technical detail travels separately.
Error writeError(const QString &detail)
{
    return makeError(QString::fromLatin1(exporterror::Write), QStringLiteral("Não foi possível gravar o arquivo da exportação."), detail);
}

Error cancelledError()
{
    return makeError(QString::fromLatin1(exporterror::Cancelled), QStringLiteral("Exportação cancelada."), QString());
}

// Names inside the ZIP are made of digits, letters of our own choosing and the separators below;
// this is checked once more before a name goes in.
bool isSafeEntry(const QString &name)
{
    // Rejects absolute names and any "..", so no entry can point outside the extraction folder;
    // only ASCII letters, digits and "_-./" pass. Example: "sem_destinatario/sem_data/x.xml"
    // passes, "a b.xml" does not.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1String("..")))
        return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok
            = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == '-' || u == '.' || u == '/';
        if (!ok)
            return false;
    }
    return true;
}

// stat follows links, so a link to a regular file counts; folders and missing paths do not.
bool isRegularFile(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns 0 or the errno of the failed open or fsync; the flags decide whether a file or a folder
// is opened.
int syncPath(const QString &path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return error;
}

// What the callbacks of one export share: the caller's progress, the share of the work a step stands
// for, and whether the caller asked to stop.
struct Progress
{
    // Points at the caller's callback, which may be empty.
    const std::function<bool(double)> *callback = nullptr;
    // base and span map a step's own 0..1 fraction onto the whole export as base + span ×
    // fraction.
    double base = 0;
    double span = 1;
    // The last value passed to the callback; -1 lets the first report through.
    double last = -1;
    bool cancelled = false;

    // fraction: of the current step. False once the export is to stop.
    bool report(double fraction)
    {
        if (cancelled || stop::stopRequested()) {
            cancelled = true;
            return false;
        }
        // Example: in the closing step with PDFs on (base 0.8, span 0.2), a fraction of 0.5
        // reports 0.9. Calls are held back to steps of at least 0.01, except the first arrival at
        // 1.0; a false answer from the callback sets cancelled, which then stays set.
        const double done = std::clamp(base + span * fraction, 0.0, 1.0);
        if (*callback && (done - last >= 0.01 || (done >= 1.0 && last < 1.0))) {
            last = done;
            if (!(*callback)(done))
                cancelled = true;
        }
        return !cancelled;
    }
};

// This callback only records cancellation; zipCancel is what makes zip_close give up.
void zipProgress(zip_t *, double fraction, void *state)
{
    static_cast<Progress *>(state)->report(fraction);
}

int zipCancel(zip_t *, void *state)
{
    auto *p = static_cast<Progress *>(state);
    return (p->cancelled || stop::stopRequested()) ? 1 : 0;
}

// The archive under construction; dropped with its temporary file unless finished.
class Archive
{
public:
    // Until close succeeds the libzip state is discarded here, and until finish renames the file
    // the temporary is deleted, so a failed or cancelled export leaves no partial output.
    ~Archive()
    {
        if (m_zip)
            zip_discard(m_zip);
        if (!m_temp.isEmpty())
            QFile::remove(m_temp);
    }

    Status open(const QString &temp)
    {
        int code = 0;
        // ZIP_EXCL makes the open fail when the temporary name already exists instead of reusing
        // that file.
        m_zip = zip_open(QFile::encodeName(temp).constData(), ZIP_CREATE | ZIP_EXCL, &code);
        if (!m_zip) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            const QString detail = temp + QStringLiteral(": ") + QString::fromLocal8Bit(zip_error_strerror(&error));
            zip_error_fini(&error);
            return writeError(detail);
        }
        m_temp = temp;
        return {};
    }

    zip_t *zip() const { return m_zip; }

    Status addFile(const QString &name, const QString &path, bool compress)
    {
        // libzip reads the file only during zip_close, so the path, PDF temporaries included, must
        // exist until then.
        zip_source_t *source = zip_source_file(m_zip, QFile::encodeName(path).constData(), 0, 0);
        if (!source)
            return writeError(path + QStringLiteral(": ") + QString::fromLocal8Bit(zip_strerror(m_zip)));
        return add(name, source, compress);
    }

    // The bytes must stay alive until close().
    Status addBytes(const QString &name, const QByteArray &bytes)
    {
        zip_source_t *source = zip_source_buffer(m_zip, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        if (!source)
            return writeError(name + QStringLiteral(": ") + QString::fromLocal8Bit(zip_strerror(m_zip)));
        return add(name, source, true);
    }

    // Writes the archive out (under its temporary name). On failure the archive is dropped.
    Status close(Progress &progress)
    {
        // Each entry's compressor takes a few hundred kilobytes and gives them back: without this the
        // heap would be shrunk and grown again (and its pages zeroed) once per note.
        ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
        // The threshold goes back to 128 KiB whichever way close returns.
        const auto restore = qScopeGuard([] { ::mallopt(M_TRIM_THRESHOLD, 128 * 1024); });
        // The callbacks are registered only now because entries are compressed and written during
        // zip_close; both get the caller's Progress.
        zip_register_progress_callback_with_state(m_zip, 0.01, zipProgress, nullptr, &progress);
        zip_register_cancel_callback_with_state(m_zip, zipCancel, nullptr, &progress);
        // A close that failed because of a cancel is reported as a cancel, not as a write error;
        // m_zip stays set so the destructor discards it.
        if (zip_close(m_zip) != 0) {
            if (progress.cancelled || stop::stopRequested())
                return cancelledError();
            return writeError(QString::fromLocal8Bit(zip_strerror(m_zip)));
        }
        // zip_close has freed the archive, so the pointer is cleared to keep the destructor from
        // discarding it again.
        m_zip = nullptr;
        return {};
    }

    // Flushes the finished file and puts it in place.
    Status finish(const QString &output)
    {
        // The data is flushed before the rename so the output name never points at content not yet
        // on disk; the folder is flushed after it so the rename itself lasts.
        if (const int error = syncPath(m_temp, O_RDONLY))
            return writeError(m_temp + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)));
        if (::rename(QFile::encodeName(m_temp).constData(), QFile::encodeName(output).constData()) != 0)
            return writeError(output + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
        // After the rename the temporary name is gone, and clearing it keeps the destructor from
        // removing anything; a failed folder flush still returns an error though the output is
        // already in place.
        m_temp.clear();
        if (const int error = syncPath(QFileInfo(output).absolutePath(), O_RDONLY | O_DIRECTORY))
            return writeError(output + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)));
        return {};
    }

private:
    Status add(const QString &name, zip_source_t *source, bool compress)
    {
        // The source is freed on each failure path because libzip takes it over only when
        // zip_file_add succeeds.
        if (!isSafeEntry(name)) {
            zip_source_free(source);
            return writeError(QStringLiteral("nome recusado: ") + name);
        }
        const zip_int64_t index = zip_file_add(m_zip, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return writeError(name + QStringLiteral(": ") + QString::fromLocal8Bit(zip_strerror(m_zip)));
        }
        // XML shrinks to about a tenth at the fastest level already; PDFs are compressed inside.
        zip_set_file_compression(m_zip, zip_uint64_t(index), compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, compress ? 1 : 0);
        return {};
    }

    zip_t *m_zip = nullptr;
    QString m_temp;
};

// A recipient's folder in the ZIP: its stored CPF/CNPJ (digits, and upper-case letters in an
// alphanumeric CNPJ), nothing that could name another folder.
bool isFolderName(const QString &s)
{
    // The stored value must parse as a CPF/CNPJ and already be in plain form, so a formatted value
    // with dots or slashes sends the note to sem_destinatario.
    return !CpfCnpj::fromStored(s).isNull() && cpfcnpj::plain(s) == s;
}

} // namespace

QString noteFolder(const browsing::NoteRow &row)
{
    const QString recipient = isFolderName(row.cpfcnpjCliente2) ? row.cpfcnpjCliente2 : QStringLiteral("sem_destinatario");
    const QDate day = browsing::NoteRow::dateTimeOf(row.emissao).date();
    // Example: a note issued in March 2024 goes to "<recipient>/2024-03"; an unreadable date or
    // year 0 goes to "<recipient>/sem_data".
    const QString month = day.isValid() && day.year() > 0 ? day.toString(QStringLiteral("yyyy-MM")) : QStringLiteral("sem_data");
    return recipient + QLatin1Char('/') + month;
}

Result<ExportSummary> exportNotes(const QVector<browsing::NoteRow> &notes, const ExportOptions &options)
{
    if (notes.isEmpty())
        return makeError(QString::fromLatin1(exporterror::Empty), QStringLiteral("Nenhuma nota para exportar."), QString());
    const QFileInfo output(options.output);
    if (options.output.isEmpty() || output.isDir())
        return writeError(QStringLiteral("arquivo de saída inválido: ") + options.output);
    const QString folder = output.absolutePath();
    if (!QFileInfo(folder).isDir())
        return writeError(QStringLiteral("pasta não encontrada: ") + folder);
    // An empty storeRoot means the program's notes folder.
    const QString storeRoot = options.storeRoot.isEmpty() ? paths::notesDir() : options.storeRoot;

    // Recipient, month and key order; a note listed twice goes in once.
    struct Item
    {
        QString folder;
        int index;
    };
    std::vector<Item> items;
    items.reserve(size_t(notes.size()));
    // Items hold indexes into notes, so the rows themselves are not copied for sorting.
    for (int i = 0; i < notes.size(); ++i)
        items.push_back({ noteFolder(notes[i]), i });
    // Sorting by folder, then key, puts rows for the same note next to each other, which the skip
    // in the loop below relies on.
    std::sort(items.begin(), items.end(), [&](const Item &a, const Item &b) {
        if (a.folder != b.folder)
            return a.folder < b.folder;
        return notes[a.index].chave < notes[b.index].chave;
    });

    Progress progress;
    progress.callback = &options.progress;
    // With PDFs the collection loop stands for 80% of the progress and zip_close for the rest;
    // without them the loop only lists files, so it gets 20%.
    progress.span = options.pdf ? 0.8 : 0.2;
    if (!progress.report(0))
        return cancelledError();

    Archive archive;
    // The temporary is hidden in the output's own folder, so the final rename stays within one
    // file system; the pid and random part keep exports running at the same time apart.
    const QString temp = folder + QStringLiteral("/.") + output.fileName()
        + QStringLiteral(".kesta-%1-%2.tmp").arg(::getpid()).arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    if (Status s = archive.open(temp); !s)
        return s.error();
    std::unique_ptr<QTemporaryDir> pdfFolder;
    if (options.pdf) {
        // PDFs are written beside the output because Archive reads entry files only at close; the
        // temporary folder goes away when the function returns, after the archive is closed.
        pdfFolder = std::make_unique<QTemporaryDir>(folder + QStringLiteral("/.kesta-exportar-XXXXXX"));
        if (!pdfFolder->isValid())
            return writeError(pdfFolder->errorString());
    }

    ExportSummary summary;
    QString csv = browsing::notesCsvHeader();
    QString missingCsv = csv;
    // previous points into notes, not at the local copy, so it stays valid from one pass to the
    // next.
    const browsing::NoteRow *previous = nullptr;
    for (size_t n = 0; n < items.size(); ++n) {
        browsing::NoteRow row = notes[items[n].index];
        // Only neighbouring rows are compared, which finds duplicates because of the sort.
        if (previous && previous->chave == row.chave && previous->cpfcnpjCliente == row.cpfcnpjCliente)
            continue;
        previous = &notes[items[n].index];
        const QString path = xmlstore::isAccessKey(row.chave)
            ? xmlstore::filePathIn(storeRoot, row.razaoSocial, row.cpfcnpj2, row.chave)
            : QString();
        // The row's XML flag is set again from the store, so both CSVs tell what the ZIP really
        // holds.
        row.xml = !path.isEmpty() && isRegularFile(path);
        const QString line = browsing::notesCsvLine(row);
        csv += line;
        ++summary.notes;
        if (!row.xml) {
            missingCsv += line;
            summary.withoutXml << row.chave;
        } else {
            const QString base = items[n].folder + QLatin1Char('/') + row.chave;
            if (Status s = archive.addFile(base + QStringLiteral(".xml"), path, true); !s)
                return s.error();
            ++summary.xmlFiles;
            if (options.pdf) {
                auto danfes = danfe::notesFromFile(path);
                // A DANFE that cannot be read or drawn becomes a PDF failure for this note only;
                // its XML is already in the archive and the export goes on.
                Result<QByteArray> pdf = danfes ? Result<QByteArray>(QByteArray()) : Result<QByteArray>(danfes.error());
                if (danfes) {
                    // A row situation other than Normal overrides the one read from the XML for
                    // every DANFE in the file.
                    const danfe::Situacao marked = danfe::situacaoOfRow(row.situacao);
                    for (danfe::DanfeNote &d : *danfes) {
                        if (marked != danfe::Situacao::Normal)
                            d.situacao = marked;
                    }
                    pdf = danfe::pdfBytes(*danfes);
                }
                if (!pdf) {
                    summary.pdfFailures << row.chave + QStringLiteral(": ") + pdf.error().message;
                } else {
                    // The PDF's temporary name is the loop position n, unique within this export.
                    const QString pdfPath = pdfFolder->filePath(QString::number(n) + QStringLiteral(".pdf"));
                    QFile f(pdfPath);
                    // flush pushes the bytes into the file before libzip reads it at close.
                    if (!f.open(QIODevice::WriteOnly) || f.write(*pdf) != pdf->size() || !f.flush())
                        return writeError(pdfPath + QStringLiteral(": ") + f.errorString());
                    f.close();
                    if (Status s = archive.addFile(base + QStringLiteral(".pdf"), pdfPath, false); !s)
                        return s.error();
                    ++summary.pdfFiles;
                }
            }
        }
        // A skipped duplicate reports nothing here, but the next item's n + 1 takes its share into
        // account.
        if (!progress.report(double(n + 1) / double(items.size())))
            return cancelledError();
    }

    // These byte arrays live until the function returns, after close, as addBytes needs.
    const QByteArray csvBytes = csv.toUtf8();
    const QByteArray missingBytes = missingCsv.toUtf8();
    if (Status s = archive.addBytes(QStringLiteral("notas.csv"), csvBytes); !s)
        return s.error();
    if (Status s = archive.addBytes(QStringLiteral("notas_sem_xml.csv"), missingBytes); !s)
        return s.error();

    // The remaining share goes to zip_close: its base is the loop's span.
    progress.base = progress.span;
    progress.span = 1.0 - progress.base;
    if (Status s = archive.close(progress); !s)
        return s.error();
    // zip_close can succeed even when a stop was asked near its end; the cancel still wins, and
    // the destructor deletes the temporary.
    if (progress.cancelled)
        return cancelledError();
    if (Status s = archive.finish(options.output); !s)
        return s.error();
    // The caller gets a final 1.0 even when holding back skipped it.
    if (options.progress && progress.last < 1.0)
        options.progress(1.0);
    return summary;
}

} // namespace kesta::exporting
