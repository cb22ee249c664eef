#pragma once

#include "common/result.h"
#include "mail/mailaccount.h"
#include "retrieval/smtpsender.h"

#include <QList>
#include <QString>

namespace kesta::db {
class Connection;
}

namespace kesta::mail {

// A note to be mailed: its key, its XML file in the store and its invoice number (`nNF`).
struct NoteToMail
{
    QString chave;
    QString path;
    QString nNF;
};

// The note of a list row (issuer name and CPF/CNPJ as stored, key): its XML file in the store
// (`FormataDirFileNFE`), read to be sure it is an NF-e. A note without its XML, or whose file does not
// read as an NF-e, is an error naming the key.
Result<NoteToMail> noteFromStore(const QString &razaoSocial, const QString &cpfcnpj, const QString &chave);
// The same for a key typed by the user, looked up in `NOTA`.
Result<NoteToMail> noteByKey(db::Connection &connection, const QString &chave);

// The files sent for the notes, in order: "<key>.xml" with the file's bytes, inline; with danfe,
// "<key>.pdf" after each, the note's DANFE rendered from that XML (carrying the cancelled or denied
// mark of its note row when a connection is given). The DANFE needs a QGuiApplication.
Result<QList<retrieval::MailAttachment>> attachmentsFor(const QList<NoteToMail> &notes, bool danfe = false,
                                                        db::Connection *connection = nullptr);

// What "Enviar" (or `kesta-cli email`) hands over besides the account and the files.
struct Outgoing
{
    QString para; // the boxes' texts, split at ';' and blanks
    QString cc;
    QString cco;
    QString subject;
    QString body;
};

// The message: the sender from the account, every piece of "Para..." a To address with the piece as
// its display name, "Cc..." likewise, "Cco..." Bcc without a name. Each address is checked first
// (the error names it and its box); the subject and the names cannot carry a line break.
Result<retrieval::MailMessage> composeMessage(const MailAccount &account, const Outgoing &outgoing,
                                              const QList<retrieval::MailAttachment> &attachments);

} // namespace kesta::mail
