/*
 * Writes notes fetched from the tax portal into the note table and the XML store.
 * hasValidRecipient and markPortalDownload each close and reopen a dataset of DmNota so its rows
 * are read again. importPortalFile reads and parses a downloaded file, checks that its addressee
 * is an active recipient, stores the XML, then edits or appends the note's row and posts it. Every
 * failing step returns its error, and a failure during the field writes cancels the edit.
 */
#include "retrieval/portalactions.h"

#include "common/clock.h"
#include "database/dmnota.h"
#include "documents/nfereader.h"
#include "documents/xmlstore.h"

#include <QFile>

namespace kesta::retrieval {

namespace {

Error fileError(const QString &detail)
{
    return makeError(QStringLiteral("portal.file"), QStringLiteral("Não foi possível ler o XML baixado da SEFAZ."), detail);
}

} // namespace

Result<bool> hasValidRecipient(db::DmNota &dm)
{
    db::DataSet &ok = dm.cdsCON_EmitDestOK;
    // Closed first so open reads the rows again rather than keeping an earlier result.
    ok.close();
    if (const Status s = ok.open(); !s)
        return s.error();
    return !ok.isEmpty();
}

Result<bool> markPortalDownload(db::DmNota &dm, CpfCnpj recipient, const QString &chave)
{
    db::DataSet &nota = dm.cdsNota;
    nota.close();
    nota.setParam(QStringLiteral("CPFCNPJ_CLIENTE"), db::sqlValue(recipient));
    nota.setParam(QStringLiteral("CHAVE"), chave);
    if (const Status s = nota.open(); !s)
        return s.error();
    // No row for this recipient and key is false, not an error.
    if (nota.isEmpty())
        return false;
    if (const Status s = nota.edit(); !s)
        return s.error();
    // The first field that fails cancels the edit, so no partial mark is posted.
    for (const auto &[field, value] : { std::pair { QStringLiteral("DOWNLOAD_XML"), QVariant(QStringLiteral("S")) },
                                        std::pair { QStringLiteral("DATA_IMPORTACAO_XML"), QVariant(Clock::instance().today()) } }) {
        if (const Status s = nota.setField(field, value); !s) {
            nota.cancel();
            return s.error();
        }
    }
    if (const Status s = nota.post(); !s)
        return s.error();
    return true;
}

Result<PortalImport> importPortalFile(db::DmNota &dm, const QString &chave, const QString &file)
{
    QFile f(file);
    if (!f.exists())
        return fileError(QStringLiteral("%1 não existe").arg(file));
    // The size is checked before readAll, so an oversized file is never loaded into memory.
    if (f.size() > documents::maxNFeFileSize)
        return fileError(QStringLiteral("%1 é grande demais").arg(file));
    if (!f.open(QIODevice::ReadOnly))
        return fileError(f.errorString());
    const QByteArray text = f.readAll();
    auto docs = documents::readNFeText(text);
    if (!docs)
        return fileError(docs.error().fullText());
    const documents::NFeDocument *doc = nullptr;
    // The loop does not stop at a match, so with several documents of the same key the last one is
    // used.
    for (const documents::NFeDocument &d : std::as_const(*docs))
        if (d.chave == chave)
            doc = &d;
    if (!doc)
        return fileError(QStringLiteral("o arquivo não traz a NF-e %1").arg(chave));

    // The addressee must be an active recipient with a valid certificate.
    const CpfCnpj dest = doc->destinatario.id();
    db::DataSet &recipients = dm.cdsCON_EmitDestOK;
    recipients.close();
    if (const Status s = recipients.open(); !s)
        return s.error();
    bool authorised = false;
    // A null addressee never matches, so a note without one is not authorised.
    for (int r = 0; r < recipients.rowCount() && !authorised; ++r)
        authorised = !dest.isNull() && CpfCnpj::fromStored(recipients.value(r, QStringLiteral("CPFCNPJ")).toString()) == dest;
    PortalImport out;
    out.recipient = dest;
    // Not authorised returns the recipient with outcome NotAuthorised, and neither the store nor
    // the table is touched.
    if (!authorised)
        return out;

    const QString issuer = doc->emitente.cpfCnpj();
    // The document's own XML is stored when the reader kept it, otherwise the whole file text; the
    // file stays stored even if a later row step fails.
    auto stored = documents::storeNoteXml(doc->emitente.xNome, issuer, chave, doc->originalXml.isEmpty() ? text : doc->originalXml);
    if (!stored)
        return stored.error();
    out.storedPath = *stored;

    db::DataSet &nota = dm.cdsNota;
    nota.close();
    nota.setParam(QStringLiteral("CPFCNPJ_CLIENTE"), db::sqlValue(dest));
    nota.setParam(QStringLiteral("CHAVE"), chave);
    if (const Status s = nota.open(); !s)
        return s.error();
    const QDate today = Clock::instance().today();
    QList<std::pair<QString, QVariant>> values;
    // An existing row only gets the fetch mark and date below; a new row also gets the note's
    // identifying and value fields and the batch number.
    if (!nota.isEmpty()) {
        out.outcome = PortalImport::Outcome::Updated;
        if (const Status s = nota.edit(); !s)
            return s.error();
    } else {
        out.outcome = PortalImport::Outcome::Inserted;
        // The batch number is read before append and recorded in the result.
        out.lote = dm.GetUltimoLote();
        if (const Status s = nota.append(); !s)
            return s.error();
        const documents::NFeDocument &d = *doc;
        values << std::pair { QStringLiteral("CPFCNPJ_CLIENTE"), db::sqlValue(dest) }
               << std::pair { QStringLiteral("CHAVE"), QVariant(chave) } << std::pair { QStringLiteral("CPFCNPJ"), db::sqlValue(doc->emitente.id()) }
               << std::pair { QStringLiteral("DATA_EMISSAO"),
                              d.ide.dhEmi.isValid() ? QVariant(QDateTime(d.ide.dhEmi.date(), d.ide.dhEmi.time())) : QVariant() }
               << std::pair { QStringLiteral("TP_NF"), QVariant(d.tpNFNumber()) }
               << std::pair { QStringLiteral("VALOR"), QVariant::fromValue(d.total.vProd.rescaled(2)) }
               << std::pair { QStringLiteral("RESUMIDA"), QVariant(QStringLiteral("N")) }
               << std::pair { QStringLiteral("TIPO_IMPORTACAO"), QVariant(QStringLiteral("S")) }
               << std::pair { QStringLiteral("LOTE"), QVariant(out.lote) };
    }
    values << std::pair { QStringLiteral("DOWNLOAD_XML"), QVariant(QStringLiteral("S")) }
           << std::pair { QStringLiteral("DATA_IMPORTACAO_XML"), QVariant(today) };
    for (const auto &[field, value] : std::as_const(values)) {
        if (const Status s = nota.setField(field, value); !s) {
            nota.cancel();
            return s.error();
        }
    }
    // Issuer name and IE are set only on a new row, and through setText rather than setField.
    if (out.outcome == PortalImport::Outcome::Inserted) {
        for (const auto &[field, value] :
             { std::pair { QStringLiteral("RAZAO_SOCIAL"), doc->emitente.xNome }, std::pair { QStringLiteral("IE"), doc->emitente.IE } }) {
            if (const Status s = nota.setText(field, value); !s) {
                nota.cancel();
                return s.error();
            }
        }
    }
    if (const Status s = nota.post(); !s)
        return s.error();
    return out;
}

} // namespace kesta::retrieval
