#pragma once

#include "common/decimal.h"
#include "documents/nfedocument.h"

#include <QDateTime>
#include <QString>

// What one DANFE prints: the note's document and the marks the page carries beside it.
namespace kesta::danfe {

enum class Situacao {
    Normal,
    Cancelada, // the note row says so (a cancellation is an event; the document itself never does)
    Denegada, // use denied: the row says so, or the document's protocol does (110, 301, 302, 303)
};

struct DanfeNote
{
    documents::NFeDocument doc;
    // Built from the note row of a summary-only note: no items, taxes, transport or additional
    // data; the page says so, so nobody mistakes it for the full document.
    bool resumida = false;
    Situacao situacao = Situacao::Normal;
    QString source; // the file it came from, or the key of the row (for messages)
};

// A NOTA row, the fields a partial DANFE is filled from.
struct SummaryRow
{
    CpfCnpj cpfcnpjCliente;
    QString chave;
    CpfCnpj cpfcnpj; // issuer; none when null
    bool cpfcnpjNull = true;
    QString razaoSocial;
    QString ie;
    QDateTime emissao; // DATA_EMISSAO
    QDateTime recebimento; // DATA_RECEBIMENTO
    int tpNF = -1;
    Decimal valor;
    QString digVal;
    QString protocolo;
    QString situacao; // "1" authorised, "2" denied, "3" cancelled, "4" closed
    QString nomeCliente; // the recipient's registered name (`Valida_Destinatario`); empty when absent
};

// `CarregaNotaParaImpressao` for a row without XML: an empty document with only the row's values.
DanfeNote partialDanfe(const SummaryRow &row);

// The situation a note row's SITUACAO gives.
Situacao situacaoOfRow(const QString &situacao);
// The situation a document's own protocol gives (a denied use), else Normal.
Situacao situacaoOfDocument(const documents::NFeDocument &doc);
// What the events in an XML text say of the note `chave`: Cancelada when a cancellation (110111, or
// 110112 by substitution) of that key was registered (its retEvento's cStat 135, 136 or 155), else
// Normal. The events may be anywhere in the text: retEvento or procEventoNFe elements appended to
// the nfeProc, or a procEventoNFe file of their own.
Situacao situacaoOfEvents(QByteArrayView xml, const QString &chave);
// The graver of two marks: a cancelled note stays cancelled, a denied one denied.
Situacao graver(Situacao a, Situacao b);

} // namespace kesta::danfe
