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
// temporary file beside its target and changes no target; commit() flushes the file system once,
// then renames every temporary over its target. A crash leaves each target whole, old or new.
// Temporaries not committed are removed on destruction.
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
    QList<Failure> commit();
    int pending() const { return int(m_pending.size()); }

private:
    struct Pending
    {
        QString temp;
        QString target;
    };
    QList<Pending> m_pending;
};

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
