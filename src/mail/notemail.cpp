/*
 * Turns stored notes into a mail. noteFromStore and noteByKey locate a note's XML in the store and
 * read its invoice number. attachmentsFor reads each file into an XML attachment, optionally
 * followed by a DANFE PDF. composeMessage checks the sender and recipient addresses and assembles
 * the message with those attachments. attachmentsFor stops at the first note that fails, so the
 * caller gets either every file or an error.
 */
#include "mail/notemail.h"

#include "common/xmlstorepath.h"
#include "danfe/danfepdf.h"
#include "danfe/danfesource.h"
#include "database/connection.h"
#include "documents/nfereader.h"
#include "mail/mailrules.h"

#include <QFile>
#include <QFileInfo>

namespace kesta::mail {

namespace {

Error noteError(const QString &message, const QString &detail = {})
{
    return makeError(QStringLiteral("mail.note"), message, detail);
}

// Drops every whitespace character, so a key pasted with spaces or line breaks between its groups
// still matches.
QString keyOf(const QString &typed)
{
    QString key;
    for (QChar c : typed) {
        if (!c.isSpace())
            key += c;
    }
    return key;
}

} // namespace

Result<NoteToMail> noteFromStore(const QString &razaoSocial, const QString &cpfcnpj, const QString &chave)
{
    if (!xmlstore::isAccessKey(chave))
        return noteError(QStringLiteral("Chave de acesso inválida: \"%1\".").arg(chave));
    const QString path = xmlstore::formataDirFileNFE(razaoSocial, cpfcnpj, chave, false);
    if (!QFileInfo(path).isFile())
        return noteError(QStringLiteral("A nota %1 não tem o XML guardado (%2).").arg(chave, path));
    // The file is parsed, not just found, so a stored file that is not an NF-e is reported here
    // rather than at send time. Only the first document's nNF is used.
    Result<QList<documents::NFeDocument>> docs = documents::readNFeFile(path);
    if (!docs)
        return noteError(QStringLiteral("Não foi possível ler o XML da nota %1: %2").arg(chave, docs.error().message), path);
    if (docs->isEmpty())
        return noteError(QStringLiteral("O arquivo da nota %1 não contém uma NF-e: %2").arg(chave, path));
    return NoteToMail { chave, path, docs->first().ide.nNF };
}

Result<NoteToMail> noteByKey(db::Connection &connection, const QString &typed)
{
    const QString chave = keyOf(typed);
    // The error shows the text as typed, not the key with its whitespace removed.
    if (!xmlstore::isAccessKey(chave))
        return noteError(QStringLiteral("Chave de acesso inválida: \"%1\" (são 44 algarismos).").arg(typed));
    auto rows = connection.query(QStringLiteral("SELECT FIRST 1 RAZAO_SOCIAL, CPFCNPJ FROM NOTA WHERE CHAVE = ?"), { chave });
    if (!rows)
        return rows.error();
    if (rows->isEmpty())
        return noteError(QStringLiteral("Nota não encontrada: %1.").arg(chave));
    const QVariant cnpj = rows->value(0, QStringLiteral("CPFCNPJ"));
    return noteFromStore(rows->value(0, QStringLiteral("RAZAO_SOCIAL")).toString(), cnpj.isNull() ? QString() : cnpj.toString(), chave);
}

namespace {

// The note's DANFE as PDF bytes: from its note row when there is one (the row's marks), else from
// the file alone.
Result<QByteArray> danfePdf(const NoteToMail &n, db::Connection *connection)
{
    // Starts as an error so that the file path below runs whenever no row was rendered: no
    // connection, no row for the key, or a row that failed to render.
    Result<QList<danfe::DanfeNote>> pages = makeError(QString(), QString());
    if (connection) {
        auto rows = danfe::summaryRowsByKey(*connection, n.chave);
        // A NotFound lookup falls through to the file; any other lookup error is returned as is.
        if (!rows && rows.error().code != QLatin1String(danfe::danfeerror::NotFound))
            return rows.error();
        if (rows && !rows->isEmpty())
            pages = danfe::notesForRow(rows->first());
    }
    if (!pages)
        pages = danfe::notesFromFile(n.path);
    if (!pages)
        return noteError(QStringLiteral("Não foi possível gerar o DANFE da nota %1: %2").arg(n.chave, pages.error().message));
    auto pdf = danfe::pdfBytes(*pages);
    if (!pdf)
        return noteError(QStringLiteral("Não foi possível gerar o DANFE da nota %1: %2").arg(n.chave, pdf.error().message));
    return pdf;
}

} // namespace

Result<QList<retrieval::MailAttachment>> attachmentsFor(const QList<NoteToMail> &notes, bool danfe, db::Connection *connection)
{
    QList<retrieval::MailAttachment> list;
    for (const NoteToMail &n : notes) {
        QFile file(n.path);
        // The size is checked before opening, so an oversized file is never read into memory.
        if (QFileInfo(n.path).size() > documents::maxNFeFileSize)
            return noteError(QStringLiteral("O XML da nota %1 é grande demais.").arg(n.chave), n.path);
        if (!file.open(QIODevice::ReadOnly))
            return noteError(QStringLiteral("Não foi possível ler o XML da nota %1.").arg(n.chave), file.errorString());
        retrieval::MailAttachment a;
        a.fileName = n.chave + QStringLiteral(".xml");
        a.contentType = "application/xml";
        a.data = file.readAll();
        a.inlineDisposition = true;
        // readAll returns what it got without a status, so the device error is checked afterwards.
        if (file.error() != QFileDevice::NoError)
            return noteError(QStringLiteral("Não foi possível ler o XML da nota %1.").arg(n.chave), file.errorString());
        list.append(a);
        // Each PDF follows its own XML, so the list runs key.xml, key.pdf, key.xml, key.pdf for
        // the notes in order.
        if (danfe) {
            Result<QByteArray> pdf = danfePdf(n, connection);
            if (!pdf)
                return pdf.error();
            list.append({n.chave + QStringLiteral(".pdf"), "application/pdf", *pdf, false});
        }
    }
    return list;
}

Result<retrieval::MailMessage> composeMessage(const MailAccount &account, const Outgoing &outgoing,
                                              const QList<retrieval::MailAttachment> &attachments)
{
    retrieval::MailMessage m;
    m.from = { account.email.trimmed(), account.nome.trimmed() };
    if (m.from.address.isEmpty())
        return noteError(QStringLiteral("Informe o endereço de e-mail do remetente (Email)."));
    if (Status st = retrieval::checkMailAddress(m.from.address); !st)
        return noteError(QStringLiteral("Email do remetente: ") + st.error().message);

    // Boxes are checked in the order To, Cc, Bcc, so the first bad address reported comes from the
    // earliest box. Pieces from "Para..." and "Cc..." get the address itself as display name; Bcc
    // pieces get none.
    const struct
    {
        const QString &text;
        QList<retrieval::MailAddress> *list;
        const char *box;
        bool named;
    } boxes[]
        = { { outgoing.para, &m.to, "Para...", true }, { outgoing.cc, &m.cc, "Cc...", true }, { outgoing.cco, &m.bcc, "Cco...", false } };
    for (const auto &b : boxes) {
        for (const QString &piece : splitAddresses(b.text)) {
            if (Status st = retrieval::checkMailAddress(piece); !st)
                return noteError(QString::fromUtf8(b.box) + QLatin1Char(' ') + st.error().message);
            b.list->append({ piece, b.named ? piece : QString() });
        }
    }
    // Any one non-empty box, even Bcc alone, is enough.
    if (m.to.isEmpty() && m.cc.isEmpty() && m.bcc.isEmpty())
        return noteError(QStringLiteral("Informe ao menos um destinatário (Para...)."));
    // Line breaks are checked after the addresses, so an address error is reported first.
    if (outgoing.subject.contains(QLatin1Char('\r')) || outgoing.subject.contains(QLatin1Char('\n')))
        return noteError(QStringLiteral("O assunto não pode ter quebras de linha."));
    if (m.from.name.contains(QLatin1Char('\r')) || m.from.name.contains(QLatin1Char('\n')))
        return noteError(QStringLiteral("O nome do remetente não pode ter quebras de linha."));
    m.subject = outgoing.subject;
    m.body = outgoing.body;
    m.attachments = attachments;
    return m;
}

} // namespace kesta::mail
