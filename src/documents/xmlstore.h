#pragma once

#include "common/result.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The XML store's file writer and the other files kept beside it. Every note's XML goes through
// writeXmlFile, so a file in the store is always a whole document: it is written to a temporary
// file in the same folder and renamed over the old one.
namespace kesta::db {
class Connection;
}

namespace kesta::documents {

// The text as it is written: when its first 50 characters hold no UTF-8 XML declaration, the
// declaration `<?xml version="1.0" encoding="UTF-8"?>` goes in front. A declaration of another
// kind already at the head is replaced rather than doubled (two declarations are not XML), and a
// UTF-8 byte-order mark is dropped. The text itself must be UTF-8.
QByteArray withUtf8Declaration(const QByteArray &text);

// Writes text (UTF-8) to path, creating the folder when missing and replacing any older file.
// On failure the error's message is "Erro ao salvar." + line break + the cause.
Status writeXmlFile(const QString &path, const QByteArray &text);

// Writes many files with one flush to disk instead of one per file: add() puts each text into a
// temporary file beside its target (`.kesta-<pid>-XXXXXX.tmp`) and changes no target; commit()
// flushes the file system once, then renames every temporary over its target and flushes the
// folders, so a target is whole, old or new, whenever the machine stops. A failed write or flush
// is reported with the system's reason. Temporaries not committed are removed on destruction; a
// process killed before that leaves them for removeStaleTemporaries.
class XmlBatchWriter
{
public:
    XmlBatchWriter() = default;
    XmlBatchWriter(const XmlBatchWriter &) = delete;
    XmlBatchWriter &operator=(const XmlBatchWriter &) = delete;
    ~XmlBatchWriter();

    Status add(const QString &path, const QByteArray &text);
    struct Failure
    {
        QString path;
        Error error;
    };
    // Every target added since the last commit that is not now in place is a failure.
    QList<Failure> commit();
    int pending() const { return int(m_pending.size()); }

    // Removes the targets of the last commit that did not exist before it (for work that was then
    // given up, e.g. rows the database refused); replaced files stay new.
    void removeNewFiles(const QStringList &targets);

private:
    struct Pending
    {
        QString temp;
        QString target;
    };
    QList<Pending> m_pending;
    QStringList m_created; // targets the last commit created
};

// Removes the temporary files a killed writer left in the store's folders: those of processes that
// no longer run (or, for names without a process id, older than an hour). Returns how many.
int removeStaleTemporaries(const QString &storeRoot);

// The note's path (`FormataDirFileNFE`), written by writeXmlFile (or batch->add when a batch is
// given), either of which creates the folder. Returns the path written. A key that is not 44 digits never forms a path.
Result<QString> storeNoteXml(const QString &fornecedor, const QString &cpfcnpj, const QString &chave, const QByteArray &text,
                             XmlBatchWriter *batch = nullptr);

// The whole events (procEventoNFe) of a note: <key>-procEventoNFe-<tpEvento>-<nSeqEvento, two digits>.xml
// in its issuer folder. Empty for a bad key.
QString eventFilePath(const QString &fornecedor, const QString &cpfcnpj, const QString &chave, int tpEvento, int nSeqEvento);

// A note row has just been made for the key: the event files received before it (kept in the folder
// the key's issuer CNPJ names, the issuer's name being unknown then) are copied beside the note and
// their rows point there. The first copies stay (the caller's transaction may still roll back).
Status placeEventFiles(db::Connection &c, const QString &chave, const QString &fornecedor, const QString &cpfcnpj);

// <data>/Arquivos_de_Notas/XmlsConsultados/<key>.xml: notes fetched by key only to be printed.
// Empty for a key that is not 44 digits. createFolder makes the cache folder.
QString xmlsConsultadosPath(const QString &chave, bool createFolder = false);

// <data>/<key>-nfe.xml: the portal recovery's temporary output. Empty for a bad key.
QString portalTempPath(const QString &chave);

} // namespace kesta::documents
