#include "documents/xmlstore.h"

#include "common/paths.h"
#include "common/xmlstorepath.h"
#include "database/connection.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kesta::documents {

namespace {

const QByteArray kUtf8Declaration = QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");

Error saveError(const QString &cause)
{
    return makeError(QStringLiteral("xmlstore.write"), QStringLiteral("Erro ao salvar.\n") + cause);
}

} // namespace

QByteArray withUtf8Declaration(const QByteArray &input)
{
    QByteArray text = input;
    if (text.startsWith("\xEF\xBB\xBF"))
        text.remove(0, 3);
    const QByteArray head = text.left(50).toLower();
    if (head.contains("<?xml") && (head.contains("encoding=\"utf-8\"") || head.contains("encoding='utf-8'")))
        return text;
    // A declaration at the head that names no encoding or another one: the bytes are UTF-8, so the
    // declaration is replaced; a second declaration in front would not be XML.
    const QByteArray trimmed = text.trimmed();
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
    if (file.write(data) != data.size()) {
        const QString cause = file.errorString();
        file.cancelWriting();
        return saveError(cause);
    }
    if (!file.commit())
        return saveError(file.errorString());
    return {};
}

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
    QTemporaryFile temp(info.absolutePath() + QStringLiteral("/.kesta-XXXXXX.tmp"));
    temp.setAutoRemove(false);
    if (!temp.open())
        return saveError(temp.errorString());
    const QByteArray data = withUtf8Declaration(text);
    if (temp.write(data) != data.size() || !temp.flush()) {
        const QString cause = temp.errorString();
        temp.remove();
        return saveError(cause);
    }
    temp.close();
    m_pending.append({temp.fileName(), path});
    return {};
}

QList<XmlBatchWriter::Failure> XmlBatchWriter::commit()
{
    QList<Failure> failures;
    if (m_pending.isEmpty())
        return failures;
    // One flush for every file of the batch; only then do the targets change.
    const int fd = ::open(QFile::encodeName(QFileInfo(m_pending.first().temp).absolutePath()).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    } else {
        ::sync();
    }
    for (const Pending &p : std::as_const(m_pending)) {
        if (::rename(QFile::encodeName(p.temp).constData(), QFile::encodeName(p.target).constData()) != 0) {
            failures.append({p.target, saveError(QString::fromLocal8Bit(std::strerror(errno)))});
            QFile::remove(p.temp);
        }
    }
    m_pending.clear();
    return failures;
}

Result<QString> storeNoteXml(const QString &fornecedor, const QString &cpfcnpj, const QString &chave, const QByteArray &text,
                             XmlBatchWriter *batch)
{
    if (!xmlstore::isAccessKey(chave))
        return saveError(QStringLiteral("Chave de acesso inválida: %1").arg(chave.left(60)));
    // Both writers make the folder.
    const QString path = xmlstore::formataDirFileNFE(fornecedor, cpfcnpj, chave, false);
    if (Status st = batch ? batch->add(path, text) : writeXmlFile(path, text); !st)
        return st.error();
    return path;
}

QString xmlsConsultadosPath(const QString &chave, bool createFolder)
{
    if (!xmlstore::isAccessKey(chave))
        return {};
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
    const QString notePath = xmlstore::filePathIn(paths::notesDir(), fornecedor, cpfcnpj, chave);
    if (notePath.isEmpty())
        return {};
    return QFileInfo(notePath).path() + QStringLiteral("/%1-procEventoNFe-%2-%3.xml").arg(chave).arg(tpEvento).arg(nSeqEvento, 2, 10, QLatin1Char('0'));
}

Status placeEventFiles(db::Connection &c, const QString &chave, const QString &fornecedor, const QString &cpfcnpj)
{
    auto rows = c.query(QStringLiteral("SELECT CPFCNPJ, TP_EVENTO, N_SEQ_EVENTO, ARQUIVO FROM KESTA_DFE_EVENTO WHERE CHAVE = ? AND ARQUIVO IS NOT NULL"),
                        {chave});
    if (!rows)
        return rows.error();
    for (const db::Values &v : rows->rows) {
        const QString from = v[3].toString();
        const QString to = eventFilePath(fornecedor, cpfcnpj, chave, v[1].toInt(), v[2].toInt());
        if (to.isEmpty() || to == from)
            continue;
        QFile in(from);
        if (!in.open(QIODevice::ReadOnly))
            continue; // gone from the store: nothing to place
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
