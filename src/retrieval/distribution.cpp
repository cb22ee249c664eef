/*
 * Builds the distDFeInt request and reads the retDistDFeInt answer. Reading goes from
 * readRetDistDFeInt over each docZip to readDocument, which finds the kind from the schema prefix
 * in s_kinds, decodes Base64 and gzip under a per-document cap and a per-answer budget, parses the
 * inner XML, and checks its root and namespace. readDocument then hands the root to the kind's
 * reader. Readers fill one DistributedDocument, and documentFault then checks the key of the note
 * kinds. Errors carry codes: dist.request for bad input, dist.answer for bad answers, and
 * dist.limit and dist.budget for size caps.
 */
#include "retrieval/distribution.h"

#include "common/cpfcnpj.h"
#include "common/settings.h"
#include "retrieval/accesskey.h"
#include "retrieval/safexml.h"
#include "retrieval/services.h"

#include <zlib.h>

namespace kesta::retrieval {

namespace {

Error buildError(const QString &message)
{
    return makeError(QStringLiteral("dist.request"), message);
}

Error answerError(const QString &message, const QString &detail = {})
{
    return makeError(QStringLiteral("dist.answer"), message, detail);
}

// Accepts a full ISO date-time or, failing that, a bare ISO date taken as the start of that day.
// Blank or unparsable text gives an invalid QDateTime, which callers test with isValid.
QDateTime dateTime(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return {};
    QDateTime dt = QDateTime::fromString(t, Qt::ISODate);
    if (!dt.isValid()) {
        const QDate d = QDate::fromString(t, Qt::ISODate);
        if (d.isValid())
            dt = d.startOfDay();
    }
    return dt;
}

// CNPJ when present, else CPF; the kind is the element it came in.
void readParty(const xml::Node *parent, QString &number, bool &isCpf)
{
    const QString cnpj = xml::text(xml::child(parent, "CNPJ")).trimmed();
    // The CNPJ branch also runs when neither element exists, leaving number empty and isCpf false.
    // A CPF is taken only when the CNPJ text is blank and a CPF element is present.
    if (!cnpj.isEmpty() || !xml::child(parent, "CPF")) {
        number = cnpj;
        isCpf = false;
    } else {
        number = xml::text(xml::child(parent, "CPF")).trimmed();
        isCpf = true;
    }
}

Decimal money(const QString &text)
{
    // An unparsable or empty amount becomes a default Decimal instead of failing the document.
    return Decimal::parse(text.trimmed()).value_or(Decimal{});
}

int tpNF(const QString &text)
{
    const QString t = text.trimmed();
    // Only exactly "0" or "1" after trimming are known; anything else, absence included, gives -1.
    return t == QLatin1String("0") ? 0 : t == QLatin1String("1") ? 1 : -1;
}

// resNFe carries every field flat under its root, so each is read by name there; this reader
// always returns success.
Status readResNFe(const xml::Node *root, DistributedDocument &doc)
{
    doc.chave = xml::text(root, "chNFe").trimmed();
    readParty(root, doc.cnpjCpf, doc.issuerIsCpf);
    doc.xNome = xml::text(root, "xNome");
    doc.ie = xml::text(root, "IE").trimmed();
    doc.dhEmi = dateTime(xml::text(root, "dhEmi"));
    doc.tpNF = tpNF(xml::text(root, "tpNF"));
    doc.vNF = money(xml::text(root, "vNF"));
    doc.digVal = xml::text(root, "digVal").trimmed();
    doc.dhRecbto = dateTime(xml::text(root, "dhRecbto"));
    doc.nProt = xml::text(root, "nProt").trimmed();
    doc.cSitNFe = xml::text(root, "cSitNFe").trimmed();
    doc.situacao = situacaoFromCSitNFe(doc.cSitNFe);
    return {};
}

Status readProcNFe(const xml::Node *root, DistributedDocument &doc)
{
    // Without infNFe there is no key to check, so the document is refused here rather than left
    // for documentFault.
    const xml::Node *inf = xml::path(root, "NFe/infNFe");
    if (!inf)
        return answerError(QStringLiteral("Documento procNFe sem infNFe (NSU %1).").arg(doc.nsu));
    const QString id = xml::attribute(inf, "Id").trimmed();
    // The key is the Id without its prefix, whole: a shorter or longer Id is not cut to look like one.
    doc.chave = id.startsWith(QLatin1String("NFe")) ? id.mid(3) : id;
    const xml::Node *emitter = xml::child(inf, "emit");
    readParty(emitter, doc.cnpjCpf, doc.issuerIsCpf);
    doc.xNome = xml::text(emitter, "xNome");
    doc.ie = xml::text(emitter, "IE").trimmed();
    const xml::Node *ide = xml::child(inf, "ide");
    doc.dhEmi = dateTime(xml::text(ide, "dhEmi"));
    // When dhEmi is absent or unreadable, dEmi is tried; a date-only value becomes the start of
    // that day.
    if (!doc.dhEmi.isValid())
        doc.dhEmi = dateTime(xml::text(ide, "dEmi"));
    doc.tpNF = tpNF(xml::text(ide, "tpNF"));
    doc.vNF = money(xml::text(inf, "total/ICMSTot/vNF"));
    const xml::Node *prot = xml::path(root, "protNFe/infProt");
    doc.digVal = xml::text(prot, "digVal").trimmed();
    doc.dhRecbto = dateTime(xml::text(prot, "dhRecbto"));
    doc.nProt = xml::text(prot, "nProt").trimmed();
    // A cStat that is not a number reads as 0, which situacaoFromProtocolCStat maps to "1".
    doc.protCStat = xml::text(prot, "cStat").trimmed().toInt();
    doc.situacao = situacaoFromProtocolCStat(doc.protCStat);
    return {};
}

void readEventFields(const xml::Node *from, EventSummary &ev)
{
    // The kind of the event author's number is read but dropped: EventSummary keeps only the
    // number.
    bool cpf = false;
    ev.cOrgao = xml::text(from, "cOrgao").trimmed();
    readParty(from, ev.cnpjCpf, cpf);
    ev.chNFe = xml::text(from, "chNFe").trimmed();
    ev.dhEvento = dateTime(xml::text(from, "dhEvento"));
    ev.tpEvento = xml::text(from, "tpEvento").trimmed();
    ev.nSeqEvento = xml::text(from, "nSeqEvento").trimmed();
}

Status readResEvento(const xml::Node *root, DistributedDocument &doc)
{
    readEventFields(root, doc.event);
    doc.event.xEvento = xml::text(root, "xEvento");
    doc.event.dhRecbto = dateTime(xml::text(root, "dhRecbto"));
    doc.event.nProt = xml::text(root, "nProt").trimmed();
    // For events, the document key is the key of the note the event refers to.
    doc.chave = doc.event.chNFe;
    return {};
}

Status readProcEventoNFe(const xml::Node *root, DistributedDocument &doc)
{
    const xml::Node *inf = xml::path(root, "evento/infEvento");
    if (!inf)
        return answerError(QStringLiteral("Documento procEventoNFe sem infEvento (NSU %1).").arg(doc.nsu));
    readEventFields(inf, doc.event);
    doc.event.xEvento = xml::text(inf, "detEvento/descEvento");
    // The registration time and protocol come from retEvento, the service's reply, not from the
    // event as sent.
    const xml::Node *ret = xml::path(root, "retEvento/infEvento");
    doc.event.dhRecbto = dateTime(xml::text(ret, "dhRegEvento"));
    doc.event.nProt = xml::text(ret, "nProt").trimmed();
    doc.chave = doc.event.chNFe;
    return {};
}

// One row per distributed kind. schemaPrefix matches the docZip schema attribute up to its first
// underscore, root is the expected local name of the decoded document's root, and read fills the
// document.
struct KindInfo
{
    const char *schemaPrefix;
    const char *root;
    DocumentKind kind;
    Status (*read)(const xml::Node *, DistributedDocument &);
};

// kindOfSchema and kindName both scan this table, so each kind must appear in exactly one row.
const KindInfo s_kinds[] = {
    {"resNFe", "resNFe", DocumentKind::ResNFe, &readResNFe},
    {"procNFe", "nfeProc", DocumentKind::ProcNFe, &readProcNFe},
    {"resEvento", "resEvento", DocumentKind::ResEvento, &readResEvento},
    {"procEventoNFe", "procEventoNFe", DocumentKind::ProcEventoNFe, &readProcEventoNFe},
};

const KindInfo *kindOfSchema(const QString &schema)
{
    // For schema "resNFe_v1.01.xsd" the prefix is "resNFe"; a schema without an underscore is
    // compared whole.
    const QString prefix = schema.section(QLatin1Char('_'), 0, 0);
    for (const KindInfo &k : s_kinds) {
        if (prefix == QLatin1String(k.schemaPrefix))
            return &k;
    }
    return nullptr;
}

QByteArray withDeclaration(QByteArray xmlText)
{
    // A fixed three-byte prefix is removed first: trimmed() would not strip it, and the
    // declaration test would then miss an existing declaration.
    if (xmlText.startsWith("\xEF\xBB\xBF"))
        xmlText.remove(0, 3);
    const QByteArray trimmed = xmlText.trimmed();
    if (trimmed.startsWith("<?xml"))
        return trimmed;
    // Text without a declaration gets a UTF-8 one, so the returned bytes always start with
    // "<?xml".
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + trimmed;
}

// Decodes, parses and reads one docZip; `budget` is what the answer may still decompress ("dist.budget"
// when it runs out). A document of the NF-e kinds must be of the NF-e namespace and carry a valid key.
// An NSU as people read it: without the zeros the wire pads it with.
QString plainNsu(const QString &nsu)
{
    // Zeros are dropped while at least one character remains, so "000000000000123" gives "123" and
    // "000" gives "0". The result is cut to 20 characters for messages.
    qsizetype i = 0;
    while (i + 1 < nsu.size() && nsu.at(i) == QLatin1Char('0'))
        ++i;
    return nsu.mid(i).left(20);
}

// Checks run in this order: kind, decode, parse, root name, namespace, kind reader, key. The first
// failure is returned, and doc keeps what was filled so far, including kind.
Status readDocument(const xml::Node *zip, const DistReadLimits &limits, qsizetype &budget, DistributedDocument &doc)
{
    const QString nsu = plainNsu(doc.nsu);
    const KindInfo *kind = kindOfSchema(doc.schema);
    if (!kind) {
        return answerError(QStringLiteral("NSU %1: tipo de documento desconhecido: \"%2\".")
                               .arg(nsu, doc.schema.section(QLatin1Char('_'), 0, 0).left(60)));
    }
    doc.kind = kind->kind;
    // The decode cap is the smaller of the per-document limit and what the answer's budget still
    // allows.
    const qsizetype cap = qMin(limits.maxDocumentBytes, budget);
    const Result<QByteArray> raw = decodeDocZip(xml::text(zip).toLatin1(), cap);
    // A limit hit while the budget was the smaller cap means the answer as a whole is too big.
    // With 16 MiB per document and 5 MiB of budget left, a 6 MiB document stops at the 5 MiB cap
    // and is reported as dist.budget, which readRetDistDFeInt turns into a failure of the whole
    // answer.
    if (!raw && raw.error().code == QLatin1String("dist.limit") && cap < limits.maxDocumentBytes)
        return makeError(QStringLiteral("dist.budget"),
                         QStringLiteral("os documentos descompactados excedem o limite de %1 bytes por resposta.").arg(limits.maxTotalDocumentBytes));
    if (!raw)
        return answerError(QStringLiteral("NSU %1: %2").arg(nsu, raw.error().message), raw.error().detail);
    // The budget is charged as soon as a document decodes, before parsing, so a document refused
    // later still counts against the answer.
    budget -= raw->size();
    Result<xml::Document> inner = xml::Document::parse(*raw, limits.maxDocumentBytes);
    if (!inner) {
        return answerError(QStringLiteral("NSU %1: documento %2 ilegível: %3").arg(nsu, kindName(doc.kind), inner.error().message),
                           inner.error().detail);
    }
    const xml::Node *root = inner->root();
    // The root's local name must match the row's root; for example, a procNFe schema needs an
    // nfeProc root.
    if (xml::localName(root) != QLatin1String(kind->root)) {
        return answerError(QStringLiteral("NSU %1: documento %2 com raiz \"%3\".").arg(nsu, kindName(doc.kind), xml::localName(root).left(60)));
    }
    if (xml::namespaceUri(root) != QLatin1String(kNfeNamespace)) {
        return answerError(QStringLiteral("NSU %1: documento %2 fora do namespace da NF-e (\"%3\").")
                               .arg(nsu, kindName(doc.kind), xml::namespaceUri(root).left(80)));
    }
    if (Status st = kind->read(root, doc); !st)
        return st;
    if (const QString fault = documentFault(doc); !fault.isEmpty())
        return answerError(QStringLiteral("NSU %1: documento %2 recusado: %3.").arg(nsu, kindName(doc.kind), fault));
    // xml is set only after every check passes, so a refused document keeps an empty xml.
    doc.xml = withDeclaration(*raw);
    return {};
}

} // namespace

int configuredTpAmb()
{
    // The setting is read on each call; nothing is cached.
    return Settings::instance().homologation() ? 2 : 1;
}

Result<QString> nsuText(const QString &nsu)
{
    const QString t = nsu.trimmed();
    // Blank or non-digit input is not an error: it becomes fifteen zeros.
    if (t.isEmpty() || !cpfcnpj::allDigits(t))
        return QString(15, QLatin1Char('0'));
    qsizetype first = 0;
    // Leading zeros are skipped but the last digit is kept, so "000123" gives "123", padded back
    // to "000000000000123", and "0000" gives "0". Only the significant digits count toward the
    // 15-digit limit, so a long zero-padded text still fits.
    while (first < t.size() - 1 && t[first] == QLatin1Char('0'))
        ++first;
    const QString significant = t.mid(first);
    if (significant.size() > 15)
        return buildError(QStringLiteral("NSU \"%1\" maior que 15 dígitos.").arg(nsu));
    return significant.rightJustified(15, QLatin1Char('0'));
}

Result<QByteArray> buildDistDFeInt(const DistDFeQuery &query, int tpAmb, const QString &versao)
{
    if (tpAmb != 1 && tpAmb != 2)
        return buildError(QStringLiteral("Ambiente inválido: %1.").arg(tpAmb));
    const QString uf = query.cUFAutor.trimmed();
    // cUFAutor is optional. When given, it must be exactly two characters naming a known state
    // code, and it is written trimmed.
    if (!uf.isEmpty() && (uf.size() != 2 || !isStateCode(uf.toInt())))
        return buildError(QStringLiteral("Código da UF do autor inválido: \"%1\".").arg(query.cUFAutor));

    const QString party = cpfcnpj::plain(query.cnpjCpf);
    // No number at all goes out as a (zero) CNPJ. Within 14 characters the padding gives 11 for a CPF
    // and 14 for a CNPJ (an alphanumeric CNPJ must be whole, with its check digits).
    const std::optional<CpfCnpj> typed = party.isEmpty() ? std::nullopt : CpfCnpj::parse(party);
    if (!party.isEmpty() && !typed)
        return buildError(QStringLiteral("CNPJ/CPF inválido: \"%1\".").arg(query.cnpjCpf));
    const QString partyDigits = party.isEmpty() ? QString(14, QLatin1Char('0')) : typed->text();
    const bool cpf = partyDigits.size() == 11;

    // Exactly one selector group is emitted: nsu wins over chNFe, which wins over ultNSU, even
    // when the later fields are also set.
    QString group;
    if (!query.nsu.trimmed().isEmpty()) {
        const Result<QString> n = nsuText(query.nsu);
        if (!n)
            return n.error();
        group = QStringLiteral("<consNSU><NSU>%1</NSU></consNSU>").arg(*n);
    } else if (!query.chNFe.trimmed().isEmpty()) {
        const QString key = query.chNFe.trimmed();
        // Only the key's length and shape are checked here; a key with a wrong check digit or
        // state code still goes out.
        if (accessKeyFault(key) == KeyFault::Length)
            return buildError(QStringLiteral("Chave \"%1\" inválida.").arg(query.chNFe));
        group = QStringLiteral("<consChNFe><chNFe>%1</chNFe></consChNFe>").arg(key);
    } else {
        const Result<QString> n = nsuText(query.ultNSU);
        if (!n)
            return n.error();
        group = QStringLiteral("<distNSU><ultNSU>%1</ultNSU></distNSU>").arg(*n);
    }

    // versao is escaped because it lands inside an attribute; the other inserted values have
    // passed the checks above.
    QString out = QStringLiteral("<distDFeInt xmlns=\"%1\" versao=\"%2\"><tpAmb>%3</tpAmb>")
                      .arg(QLatin1String(kNfeNamespace), versao.toHtmlEscaped())
                      .arg(tpAmb);
    if (!uf.isEmpty())
        out += QStringLiteral("<cUFAutor>%1</cUFAutor>").arg(uf);
    // The element follows the padded length: 11 characters give CPF, and anything else, including
    // the 14 zeros of an empty party, gives CNPJ.
    out += cpf ? QStringLiteral("<CPF>%1</CPF>").arg(partyDigits) : QStringLiteral("<CNPJ>%1</CNPJ>").arg(partyDigits);
    out += group + QStringLiteral("</distDFeInt>");
    // Element order is tpAmb, cUFAutor when given, CPF or CNPJ, then the selector group.
    return out.toUtf8();
}

QString kindName(DocumentKind kind)
{
    // Returns the schema prefix, which for procNFe differs from the root name nfeProc.
    for (const KindInfo &k : s_kinds) {
        if (k.kind == kind)
            return QString::fromLatin1(k.schemaPrefix);
    }
    return {};
}

Result<QByteArray> decodeDocZip(QByteArrayView base64, qsizetype maxBytes)
{
    QByteArray compact;
    compact.reserve(base64.size());
    // Whitespace that wraps the Base64 text inside the XML is removed first, since decoding aborts
    // on any invalid character.
    for (char c : base64) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
            compact.append(c);
    }
    if (compact.isEmpty())
        return answerError(QStringLiteral("docZip vazio."));
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return answerError(QStringLiteral("docZip com Base64 inválido."));
    const QByteArray &packed = decoded.decoded;

    z_stream zs{};
    // 16 + MAX_WBITS: gzip wrapper only, as the service publishes it.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
        return answerError(QStringLiteral("Falha ao iniciar a descompactação do docZip."));
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.constData()));
    zs.avail_in = uInt(packed.size());

    QByteArray out;
    char chunk[64 * 1024];
    int rc = Z_OK;
    // Output is produced in 64 KiB chunks until the gzip stream ends; each pass offers the whole
    // chunk buffer again.
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef *>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Z_BUF_ERROR, or Z_OK with the input used up while output space remains, means inflate
        // cannot go on without more input, and the in-memory buffer has none left.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
            // Input used up before the end of the stream.
            inflateEnd(&zs);
            return answerError(QStringLiteral("docZip com conteúdo gzip incompleto."));
        }
        if (rc != Z_OK && rc != Z_STREAM_END) {
            const QString detail = zs.msg ? QString::fromLatin1(zs.msg) : QString::number(rc);
            inflateEnd(&zs);
            return answerError(QStringLiteral("docZip com conteúdo gzip inválido."), detail);
        }
        const qsizetype produced = qsizetype(sizeof chunk - zs.avail_out);
        // The cap is checked before appending, so out never exceeds maxBytes. With maxBytes 100
        // and 80 bytes kept, a 30-byte chunk fails even if the stream would end there. The
        // distinct dist.limit code lets readDocument tell a cap hit from a bad stream.
        if (out.size() + produced > maxBytes) {
            inflateEnd(&zs);
            return makeError(QStringLiteral("dist.limit"), QStringLiteral("docZip descompactado excede o limite de %1 bytes.").arg(maxBytes));
        }
        out.append(chunk, produced);
    }
    // Every return after a successful inflateInit2 releases the zlib state with inflateEnd.
    inflateEnd(&zs);
    return out;
}

Result<DistDFeAnswer> readRetDistDFeInt(QByteArrayView data, const DistReadLimits &limits)
{
    Result<xml::Document> parsed = xml::Document::parse(data, limits.maxAnswerBytes);
    if (!parsed)
        return answerError(QStringLiteral("Resposta da distribuição DF-e ilegível: %1").arg(parsed.error().message),
                           parsed.error().detail);
    const xml::Node *ret = xml::findFirst(parsed->root(), "retDistDFeInt");
    if (!ret)
        return answerError(QStringLiteral("Resposta da distribuição DF-e sem retDistDFeInt."));

    DistDFeAnswer answer;
    answer.versao = xml::attribute(ret, "versao");
    answer.tpAmb = xml::text(ret, "tpAmb").trimmed().toInt();
    answer.verAplic = xml::text(ret, "verAplic");
    bool statOk = false;
    // cStat is the only answer field whose absence fails the read; other missing fields stay empty
    // or 0.
    answer.cStat = xml::text(ret, "cStat").trimmed().toInt(&statOk);
    if (!statOk)
        return answerError(QStringLiteral("Resposta da distribuição DF-e sem cStat."));
    answer.xMotivo = xml::text(ret, "xMotivo");
    answer.dhResp = dateTime(xml::text(ret, "dhResp"));
    answer.ultNSU = xml::text(ret, "ultNSU").trimmed();
    answer.maxNSU = xml::text(ret, "maxNSU").trimmed();

    const QList<xml::Node *> zips = xml::children(xml::child(ret, "loteDistDFeInt"), "docZip");
    // The count is checked before any docZip is decoded, so an oversized batch costs no
    // decompression.
    if (zips.size() > limits.maxDocuments)
        return answerError(QStringLiteral("Resposta da distribuição DF-e (ultNSU %1) recusada: %2 documentos, mais que os %3 que o serviço entrega.")
                               .arg(answer.ultNSU)
                               .arg(zips.size())
                               .arg(limits.maxDocuments));
    // One budget is shared by all docZips of this answer, and readDocument reduces it as each one
    // decodes.
    qsizetype budget = limits.maxTotalDocumentBytes;
    for (const xml::Node *zip : zips) {
        DistributedDocument doc;
        // NSU and schema are set before reading, so every refusal message and any kept refused
        // document carry them.
        doc.nsu = xml::attribute(zip, "NSU").trimmed();
        doc.schema = xml::attribute(zip, "schema").trimmed();
        const Status read = readDocument(zip, limits, budget, doc);
        if (!read) {
            // A budget overrun fails the whole answer even when keepBadDocuments is set, and its
            // message names the answer's ultNSU.
            if (read.error().code == QLatin1String("dist.budget"))
                return answerError(QStringLiteral("Resposta da distribuição DF-e (ultNSU %1) recusada: %2").arg(answer.ultNSU, read.error().message),
                                   read.error().detail);
            if (!limits.keepBadDocuments)
                return read.error();
            // With keepBadDocuments the document is still appended, carrying only its error
            // message; the error detail is dropped.
            doc.refusal = read.error().message;
        }
        answer.documents.append(std::move(doc));
    }
    return answer;
}

QString documentFault(const DistributedDocument &doc)
{
    // The event kinds are never refused here.
    if (doc.kind != DocumentKind::ResNFe && doc.kind != DocumentKind::ProcNFe)
        return {};
    const QString &key = doc.chave;
    if (!accesskey::hasKeyShape(key))
        return QStringLiteral("chave de acesso \"%1\" não tem 44 caracteres (dígitos, e letras só no CNPJ do emitente)").arg(key.left(60));
    if (!accesskey::hasValidCheckDigit(key))
        return QStringLiteral("chave de acesso %1 com dígito verificador inválido").arg(key);
    return {};
}

QString situacaoFromCSitNFe(const QString &cSitNFe)
{
    const QString c = cSitNFe.trimmed();
    // Only "2" and "3" pass through; any other code, including an empty one, reads as "1".
    if (c == QLatin1String("2") || c == QLatin1String("3"))
        return c;
    return QStringLiteral("1");
}

QString situacaoFromProtocolCStat(int cStat)
{
    // Protocol codes 110, 101 and 132 map to situations "2", "3" and "4". Every other code gives
    // "1", including 0 for a missing or non-numeric cStat.
    switch (cStat) {
    case 110:
        return QStringLiteral("2");
    case 101:
        return QStringLiteral("3");
    case 132:
        return QStringLiteral("4");
    default:
        return QStringLiteral("1");
    }
}

} // namespace kesta::retrieval
