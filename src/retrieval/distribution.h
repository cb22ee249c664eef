#pragma once

#include "common/decimal.h"
#include "common/result.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// The DF-e distribution messages of the national environment (NFeDistribuicaoDFe, layout 1.01):
// the request distDFeInt and the answer retDistDFeInt with its delivered documents.
namespace kesta::retrieval {

inline constexpr char kDistDFeVersion[] = "1.01";

// tpAmb of the configured environment (setting nfe/environment): 1 production, 2 homologation.
int configuredTpAmb();

// What to ask for. The group is chosen in this order: nsu when given, else chNFe when given, else ultNSU.
struct DistDFeQuery
{
    QString cUFAutor; // IBGE code of the author's state, two digits
    QString cnpjCpf;  // interested party, punctuation allowed
    QString ultNSU;   // by last NSU: empty or not a number counts as 0
    QString nsu;      // one NSU
    QString chNFe;    // one access key
};

// The 15-digit NSU of a text: digits converted to a number, 0 when empty or not a number.
// Fails when the number does not fit in 15 digits.
Result<QString> nsuText(const QString &nsu);

// distDFeInt without XML declaration, versao as given (the endpoint lookup may lower it).
Result<QByteArray> buildDistDFeInt(const DistDFeQuery &query, int tpAmb, const QString &versao = QLatin1String(kDistDFeVersion));

enum class DocumentKind { ResNFe, ProcNFe, ResEvento, ProcEventoNFe };
QString kindName(DocumentKind kind);

// The event part of resEvento / procEventoNFe (read, kept, not used by the note rows).
struct EventSummary
{
    QString cOrgao;
    QString cnpjCpf;
    QString chNFe;
    QDateTime dhEvento;
    QString tpEvento;
    QString nSeqEvento;
    QString xEvento;
    QDateTime dhRecbto;
    QString nProt;
};

struct DistributedDocument
{
    QString nsu;
    QString schema;
    DocumentKind kind = DocumentKind::ResNFe;
    QByteArray xml; // the decoded document, starting with an XML declaration

    // resNFe and procNFe
    QString chave;
    QString cnpjCpf; // issuer
    bool issuerIsCpf = false;
    QString xNome;
    QString ie;
    QDateTime dhEmi;
    int tpNF = -1; // 0 entrada, 1 saída, -1 absent
    Decimal vNF;
    QString digVal;
    QDateTime dhRecbto;
    QString nProt;
    QString cSitNFe; // resNFe
    int protCStat = 0; // procNFe: cStat of the authorisation protocol
    QString situacao; // SITUACAO "1".."4" (resNFe, procNFe)

    EventSummary event; // resEvento, procEventoNFe

    // Why the document could not be taken (unknown kind, undecodable, unreadable, not an NF-e of
    // the NF-e namespace, a key that is not a valid access key); empty when it was read. Only an
    // answer read with keepBadDocuments holds such documents.
    QString refusal;
    bool refused() const { return !refusal.isEmpty(); }
};

struct DistDFeAnswer
{
    QString versao;
    int tpAmb = 0;
    QString verAplic;
    int cStat = 0;
    QString xMotivo;
    QDateTime dhResp;
    QString ultNSU; // may be empty (answers to key queries)
    QString maxNSU; // may be empty; zero in 656 answers and then not to be trusted
    QList<DistributedDocument> documents;

    bool success() const { return cStat == 137 || cStat == 138; }
};

struct DistReadLimits
{
    qsizetype maxAnswerBytes = 32 * 1024 * 1024;
    qsizetype maxDocumentBytes = 16 * 1024 * 1024;      // decompressed size of one docZip
    qsizetype maxTotalDocumentBytes = 64 * 1024 * 1024; // decompressed size of all docZips of an answer
    int maxDocuments = 50;                              // the service hands out at most 50 an answer
    // A document that cannot be taken is kept in the list with its refusal instead of failing the
    // whole answer (the download run records it and goes on with the others).
    bool keepBadDocuments = false;
};

// Base64 + gzip of one docZip, the output capped at maxBytes.
Result<QByteArray> decodeDocZip(QByteArrayView base64, qsizetype maxBytes);

// Reads retDistDFeInt: the answer itself, or any text holding it (a SOAP envelope, the result element).
// Fails on malformed XML, more than maxDocuments documents, documents that decompress beyond the
// answer's budget, and (unless keepBadDocuments) a document that cannot be taken; a cStat other
// than 137/138 is NOT a read failure (see DistDFeAnswer::success()).
Result<DistDFeAnswer> readRetDistDFeInt(QByteArrayView xml, const DistReadLimits &limits = {});

// Why a read resNFe / procNFe cannot become a note: its key is not 44 digits with a valid check
// digit. Empty when it can (and for the event kinds).
QString documentFault(const DistributedDocument &doc);

// SITUACAO from resNFe's cSitNFe and from the protocol cStat of procNFe.
QString situacaoFromCSitNFe(const QString &cSitNFe);
QString situacaoFromProtocolCStat(int cStat);

} // namespace kesta::retrieval
