/*
 * Writes note and event XML into the store so that a target file is replaced whole or not at all.
 * writeXmlFile does this for one file through QSaveFile. XmlBatchWriter works in two steps: add()
 * stages each text in a temporary file beside its target, then commit() flushes the file system
 * once, renames each temporary into place and fsyncs each folder it touched; removeNewFiles() can
 * afterwards delete only the targets that commit created. Every text passes through
 * withUtf8Declaration before it is written. removeStaleTemporaries clears what a killed process
 * left, and the path helpers turn a key that isAccessKey refuses into an empty path or an error.
 */
#include "documents/xmlstore.h"

#include "common/paths.h"
#include "common/xmlstorepath.h"
#include "database/connection.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace kesta::documents {

namespace {

const QByteArray kUtf8Declaration = QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");

// All store write failures share one error code, with the cause after a line break, so callers can
// show the message as it is.
Error saveError(const QString &cause)
{
    return makeError(QStringLiteral("xmlstore.write"), QStringLiteral("Erro ao salvar.\n") + cause);
}

// The system's own words for an error number ("No space left on device").
QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QByteArray withUtf8Declaration(const QByteArray &input)
{
    QByteArray text = input;
    if (text.startsWith("\xEF\xBB\xBF"))
        text.remove(0, 3);
    // The check ignores case and looks only at the first 50 bytes, after any byte-order mark is
    // gone. Example: "<?xml version='1.0' encoding='ISO-8859-1'?><a/>" has a declaration but not a
    // UTF-8 one, so the branch below cuts at the first "?>" and gives the UTF-8 declaration
    // followed by "<a/>"; plain "<a/>" just gets the declaration in front.
    const QByteArray head = text.left(50).toLower();
    if (head.contains("<?xml") && (head.contains("encoding=\"utf-8\"") || head.contains("encoding='utf-8'")))
        return text;
    // A declaration at the head that names no encoding or another one: the bytes are UTF-8, so the
    // declaration is replaced; a second declaration in front would not be XML.
    const QByteArray trimmed = text.trimmed();
    // Testing the trimmed text lets whitespace before a declaration still count, and "<?xml?"
    // admits a declaration with no attributes; without a closing "?>" the code falls through to
    // putting the declaration in front of the whole text.
    if (trimmed.startsWith("<?xml ") || trimmed.startsWith("<?xml?")) {
        const qsizetype begin = text.indexOf("<?xml");
        const qsizetype end = text.indexOf("?>", begin);
        if (end >= 0)
            return kUtf8Declaration + text.mid(end + 2);
    }
    return kUtf8Declaration + text;
}

Status writeXmlFile(const QString &path, const QByteArray &text)
{
    // An empty path is what the path helpers return for a rejected key, so the message names both
    // causes.
    if (path.isEmpty())
        return saveError(QStringLiteral("Caminho do arquivo vazio ou chave de acesso inválida."));
    const QFileInfo info(path);
    // Folder creation reports nothing by itself; a missing folder shows up as the open failure.
    QDir().mkpath(info.absolutePath());
    // Unbuffered: a write the disk refuses shows here (commit() reports no failed flush).
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return saveError(file.errorString());
    const QByteArray data = withUtf8Declaration(text);
    // A short write counts as a failure; the cause is read before cancelWriting, which drops the
    // temporary and leaves any older target as it was.
    if (file.write(data) != data.size()) {
        const QString cause = file.errorString();
        file.cancelWriting();
        return saveError(cause);
    }
    // Only commit puts the new file at the path; until then the old file stays intact.
    if (!file.commit())
        return saveError(file.errorString());
    return {};
}

// Temporaries still pending were never committed, so they are removed and every target stays as it
// was.
XmlBatchWriter::~XmlBatchWriter()
{
    for (const Pending &p : std::as_const(m_pending))
        QFile::remove(p.temp);
}

Status XmlBatchWriter::add(const QString &path, const QByteArray &text)
{
    if (path.isEmpty())
        return saveError(QStringLiteral("Caminho do arquivo vazio ou chave de acesso inválida."));
    const QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    // The name carries the process id so removeStaleTemporaries can tell whether its writer still
    // runs; mkostemps replaces the six X characters and keeps the 4-byte ".tmp" suffix, and
    // O_CLOEXEC keeps the descriptor out of child processes.
    QByteArray temp = QFile::encodeName(info.absolutePath()) + "/.kesta-" + QByteArray::number(::getpid()) + "-XXXXXX.tmp";
    const int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC);
    if (fd < 0)
        return saveError(systemReason(errno));
    const QByteArray data = withUtf8Declaration(text);
    const char *at = data.constData();
    qsizetype left = data.size();
    int failure = 0;
    // Loops until every byte is written. EINTR retries the call, and a write that returns zero
    // with no error is taken as a full disk (ENOSPC) so the loop cannot spin.
    while (left > 0) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failure = n < 0 ? errno : ENOSPC;
            break;
        }
        at += n;
        left -= n;
    }
    // close can report a delayed write error, but a failure already seen is the one kept.
    if (::close(fd) != 0 && !failure)
        failure = errno;
    if (failure) {
        ::unlink(temp.constData());
        return saveError(systemReason(failure));
    }
    // The file is written but not yet flushed; commit() does the flush for the whole batch.
    m_pending.append({QFile::decodeName(temp), path});
    return {};
}

QList<XmlBatchWriter::Failure> XmlBatchWriter::commit()
{
    QList<Failure> failures;
    // m_created describes only the latest commit, so it is reset even when nothing is pending.
    m_created.clear();
    if (m_pending.isEmpty())
        return failures;
    // One flush for every file of the batch; only then do the targets change. A flush that fails
    // (the disk refused what the writes had only promised) fails the whole batch.
    const QList<Pending> pending = std::exchange(m_pending, {});
    // syncfs flushes the file system that holds the first temporary's folder, in one call for the
    // whole batch.
    const int fd = ::open(QFile::encodeName(QFileInfo(pending.first().temp).absolutePath()).constData(), O_RDONLY | O_CLOEXEC);
    const int flushed = fd >= 0 ? ::syncfs(fd) : -1;
    // A folder that cannot be opened is reported as EIO; otherwise the error is syncfs's own.
    const int flushError = flushed != 0 ? (fd >= 0 ? errno : EIO) : 0;
    if (fd >= 0)
        ::close(fd);
    if (flushError) {
        for (const Pending &p : pending) {
            failures.append({p.target, saveError(systemReason(flushError))});
            QFile::remove(p.temp);
        }
        return failures;
    }
    QStringList folders;
    for (const Pending &p : pending) {
        const QByteArray target = QFile::encodeName(p.target);
        // Existence is checked just before the rename, so only files this commit created go into
        // m_created, and removeNewFiles never deletes a file that was replaced.
        const bool existed = ::access(target.constData(), F_OK) == 0;
        // rename replaces the target in one step. If it fails, the temporary is removed, the
        // target keeps its old content, and the loop goes on with the rest.
        if (::rename(QFile::encodeName(p.temp).constData(), target.constData()) != 0) {
            failures.append({p.target, saveError(systemReason(errno))});
            QFile::remove(p.temp);
            continue;
        }
        if (!existed)
            m_created.append(p.target);
        // Each distinct folder is collected once so it is fsynced once; three notes in two issuer
        // folders give two fsyncs.
        const QString folder = QFileInfo(p.target).absolutePath();
        if (!folders.contains(folder))
            folders.append(folder);
    }
    // The renames themselves reach the disk with their folders.
    for (const QString &folder : std::as_const(folders)) {
        const int dfd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int error = dfd < 0 ? errno : ::fsync(dfd) != 0 ? errno : 0;
        if (dfd >= 0)
            ::close(dfd);
        // A failed folder flush marks every target in that folder as failed, since its rename may
        // not have reached the disk.
        if (error) {
            for (const Pending &p : pending) {
                if (QFileInfo(p.target).absolutePath() == folder)
                    failures.append({p.target, saveError(systemReason(error))});
            }
        }
    }
    return failures;
}

// Only targets recorded by the last commit are deleted, each at most once because removeOne drops
// it from m_created; any other path is ignored.
void XmlBatchWriter::removeNewFiles(const QStringList &targets)
{
    for (const QString &t : targets) {
        if (m_created.removeOne(t))
            QFile::remove(t);
    }
}

// Only the root and its direct subfolders, hidden ones included, are searched.
int removeStaleTemporaries(const QString &storeRoot)
{
    int removed = 0;
    const QDateTime hourAgo = QDateTime::currentDateTimeUtc().addSecs(-3600);
    static const QRegularExpression withPid(QStringLiteral("^\\.kesta-(\\d+)-.{6}\\.tmp$"));
    QStringList folders{storeRoot};
    const QDir root(storeRoot);
    for (const QString &sub : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
        folders.append(root.filePath(sub));
    for (const QString &folder : std::as_const(folders)) {
        const QDir dir(folder);
        for (const QFileInfo &f : dir.entryInfoList({QStringLiteral(".kesta-*.tmp")}, QDir::Files | QDir::Hidden | QDir::System)) {
            const auto m = withPid.match(f.fileName());
            bool stale = false;
            if (m.hasMatch()) {
                const pid_t pid = pid_t(m.captured(1).toLongLong());
                // Stale means the pid is not this process and is either not positive or kill(pid,
                // 0) fails with ESRCH; a process that exists under another user (EPERM) keeps its
                // file. Example: ".kesta-4242-a1B2c3.tmp" is removed once process 4242 has exited.
                stale = pid != ::getpid() && (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH));
            } else {
                // Both times are in UTC, so a time-zone change cannot shift the one-hour cutoff.
                stale = f.lastModified().toUTC() < hourAgo;
            }
            if (stale && QFile::remove(f.absoluteFilePath()))
                ++removed;
        }
    }
    return removed;
}

Result<QString> storeNoteXml(const QString &fornecedor, const QString &cpfcnpj, const QString &chave, const QByteArray &text,
                             XmlBatchWriter *batch)
{
    // The key is checked before any path is built; the key quoted in the message is cut to 60
    // characters.
    if (!xmlstore::isAccessKey(chave))
        return saveError(QStringLiteral("Chave de acesso inválida: %1").arg(chave.left(60)));
    // Both writers make the folder.
    const QString path = xmlstore::formataDirFileNFE(fornecedor, cpfcnpj, chave, false);
    // With a batch the file is only staged and shows up at the path after batch->commit(); the
    // returned path is the target either way.
    if (Status st = batch ? batch->add(path, text) : writeXmlFile(path, text); !st)
        return st.error();
    return path;
}

QString xmlsConsultadosPath(const QString &chave, bool createFolder)
{
    if (!xmlstore::isAccessKey(chave))
        return {};
    // Unlike the note path, this is one flat cache folder, not split by issuer.
    const QString folder = QDir(paths::notesDir()).filePath(QStringLiteral("XmlsConsultados"));
    if (createFolder)
        QDir().mkpath(folder);
    return QDir(folder).filePath(chave + QStringLiteral(".xml"));
}

QString portalTempPath(const QString &chave)
{
    if (!xmlstore::isAccessKey(chave))
        return {};
    return QDir(paths::dataDir()).filePath(chave + QStringLiteral("-nfe.xml"));
}

QString eventFilePath(const QString &fornecedor, const QString &cpfcnpj, const QString &chave, int tpEvento, int nSeqEvento)
{
    // The event file goes in the folder of the note's own path, so an empty note path gives an
    // empty result. Example: tpEvento 3 and nSeqEvento 1 give "<key>-procEventoNFe-3-01.xml".
    const QString notePath = xmlstore::filePathIn(paths::notesDir(), fornecedor, cpfcnpj, chave);
    if (notePath.isEmpty())
        return {};
    return QFileInfo(notePath).path() + QStringLiteral("/%1-procEventoNFe-%2-%3.xml").arg(chave).arg(tpEvento).arg(nSeqEvento, 2, 10, QLatin1Char('0'));
}

Status placeEventFiles(db::Connection &c, const QString &chave, const QString &fornecedor, const QString &cpfcnpj)
{
    // Only rows with a recorded file are moved; CPFCNPJ, TP_EVENTO and N_SEQ_EVENTO are read so
    // the UPDATE below can name the same row.
    auto rows = c.query(QStringLiteral("SELECT CPFCNPJ, TP_EVENTO, N_SEQ_EVENTO, ARQUIVO FROM KESTA_DFE_EVENTO WHERE CHAVE = ? AND ARQUIVO IS NOT NULL"),
                        {chave});
    if (!rows)
        return rows.error();
    for (const db::Values &v : rows->rows) {
        const QString from = v[3].toString();
        const QString to = eventFilePath(fornecedor, cpfcnpj, chave, v[1].toInt(), v[2].toInt());
        // A file already at the note's event path is skipped, so a second run copies nothing.
        if (to.isEmpty() || to == from)
            continue;
        QFile in(from);
        if (!in.open(QIODevice::ReadOnly))
            continue; // gone from the store: nothing to place
        // The first write or database failure stops the loop; files copied before it remain, and
        // no source file is deleted.
        if (const Status s = writeXmlFile(to, in.readAll()); !s)
            return s;
        auto r = c.exec(QStringLiteral("UPDATE KESTA_DFE_EVENTO SET ARQUIVO = ? WHERE CPFCNPJ = ? AND CHAVE = ? AND TP_EVENTO = ? AND N_SEQ_EVENTO = ?"),
                        {to, v[0], chave, v[1], v[2]});
        if (!r)
            return r.error();
    }
    return {};
}

} // namespace kesta::documents
