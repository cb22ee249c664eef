#include "retrieval/summaryrun.h"

#include "retrieval/distributionservice.h"
#include "retrieval/exchange.h"
#include "retrieval/manifestation.h"
#include "retrieval/services.h"

#include "companies/certificatecontext.h"

#include "database/dfecontrol.h"
#include "database/dfeevents.h"
#include "database/dmnota.h"

#include "common/clock.h"
#include "common/cpfcnpj.h"
#include "common/formats.h"
#include "common/stopsignal.h"
#include "common/xmlstorepath.h"

#include "documents/xmlstore.h"

#include <QFileInfo>

namespace kesta::retrieval {

namespace {

constexpr int kServiceHourSecs = 3600;

CpfCnpj toNumber(const QString &text)
{
    return CpfCnpj::read(text);
}

// The ultNSU an answer tells us to send back: its own ultNSU when it carries one, else the NSU of
// its last document.
qint64 nsuOf(const QString &text)
{
    bool ok = false;
    const qint64 n = text.trimmed().toLongLong(&ok);
    return ok && n >= 0 ? n : -1;
}

QString waitText(const QDateTime &until, bool after656)
{
    return QStringLiteral("Consulta adiada até %1: o serviço de distribuição exige uma hora de intervalo %2.")
        .arg(formats::dateTime(until),
             after656 ? QStringLiteral("depois de bloquear o CNPJ por consumo indevido (656)")
                      : QStringLiteral("depois de responder \"Nenhum documento localizado\" (137)"));
}

// The manifestation's progress goes to the run's progress window.
class CaptionRelay : public NoteActionObserver
{
public:
    explicit CaptionRelay(SummaryRunObserver &to) : m_to(to) {}
    void setCaption(const QString &text) override { m_to.setCaption(text); }

private:
    SummaryRunObserver &m_to;
};

} // namespace

SummaryRun::SummaryRun(db::DmNota &dm, companies::CertificateContext &certificates, ServiceClient &client, SummaryRunObserver &observer)
    : m_dm(dm)
    , m_certificates(certificates)
    , m_client(client)
    , m_observer(observer)
{
}

int SummaryRun::ibgeStateCode(const QString &uf)
{
    const int code = ibgeCodeFromUf(uf.trimmed().toUpper());
    return code == 0 ? -1 : code;
}

Result<QString> SummaryRun::authorState(const QString &cpfcnpj, const QString &subjectUf, const QString &holder)
{
    QString uf = subjectUf.trimmed();
    if (!uf.isEmpty())
        return uf;
    db::DataSet &recipient = m_dm.cdsEMIT_DEST;
    recipient.setParam(QStringLiteral("CPFCNPJ"), db::sqlValue(toNumber(cpfcnpj)));
    if (const Status s = recipient.open(); !s)
        return s.error();
    uf = recipient.isEmpty() ? QString() : recipient.field(QStringLiteral("UF")).toString().trimmed();
    if (!uf.isEmpty())
        return uf;
    const std::optional<QString> typed = m_observer.InformaUF(cpfcnpj::formatted(cpfcnpj), holder);
    if (!typed)
        return makeError(QStringLiteral("run.uf"),
                         QStringLiteral("UF do destinatário não informada: informe-a no cadastro de destinatários."));
    uf = typed->trimmed().toUpper();
    if (!uf.isEmpty() && !recipient.isEmpty()) {
        if (const Status s = recipient.edit(); !s)
            return s.error();
        (void)recipient.setField(QStringLiteral("UF"), uf);
        if (const Status s = recipient.post(); !s)
            return s.error();
    }
    return uf;
}

Result<RecipientOutcome> SummaryRun::RetornaNotas(int lote)
{
    RecipientOutcome out;
    const auto cert = m_certificates.current();
    if (!cert)
        return makeError(QStringLiteral("run.cert"), QStringLiteral("Certificado não localizado"));
    const QString cnpj = cert->info().cpfCnpj;
    const CpfCnpj cnpjNumber = toNumber(cnpj);

    db::DfeControlStore control(m_dm.connection());
    if (const Status s = control.ensure(); !s)
        return s.error();
    if (const Status s = db::DfeEventStore(m_dm.connection()).ensure(); !s)
        return s.error();
    // One run at a time per recipient, across processes and workstations: two runs would send every
    // request twice, which the service punishes with an hour's block.
    auto lock = control.lockRecipient(cnpjNumber);
    if (!lock) {
        if (lock.error().code != QLatin1String("db.lock"))
            return lock.error();
        out.busyElsewhere = true;
        return out;
    }
    auto state = control.load(cnpjNumber);
    if (!state)
        return state.error();
    auto autoCiencia = control.autoCiencia(cnpjNumber);
    if (!autoCiencia)
        return autoCiencia.error();
    // Ciência is a recipient's event a CPF cannot send.
    m_autoCiencia = *autoCiencia && !cnpjNumber.isCpf();

    const auto finish = [&]() -> Result<RecipientOutcome> {
        // The event service is not the distribution service: its summaries get their Ciência even
        // when the distribution service asked us to wait.
        if (m_autoCiencia)
            sendAutoCiencia(cnpjNumber, out);
        m_autoCiencia = false;
        auto missing = control.missingCount(cnpjNumber);
        if (!missing)
            return missing.error();
        out.gapMissing = *missing;
        if (out.gapMissing > 0) {
            const QDateTime now = Clock::instance().now();
            auto slot = control.nextSingleQuerySlot(cnpjNumber, now);
            if (!slot)
                return slot.error();
            QDateTime next = slot->isValid() ? *slot : now;
            if (out.blockedBy656 && out.waitUntil && *out.waitUntil > next)
                next = *out.waitUntil;
            out.gapNextAt = next;
        }
        return out;
    };

    // The service's hour after a block: nothing at all may be asked.
    const QDateTime now = Clock::instance().now();
    if (state->last656.isValid() && now < state->last656.addSecs(kServiceHourSecs)) {
        out.waitUntil = state->last656.addSecs(kServiceHourSecs);
        out.blockedBy656 = true;
        return finish();
    }

    // The author's state is the recipient's: the same for every request.
    auto uf = authorState(cnpj, cert->info().uf, cert->info().holderName);
    if (!uf)
        return uf.error();
    const QString code = QString::number(ibgeStateCode(uf.value()));

    DistributionService service(m_client);
    DistReadLimits limits;
    limits.keepBadDocuments = true;
    service.setReadLimits(limits);

    // Missing NSUs first, oldest first: they are what a user may already be looking for.
    if (const Status s = fillGaps(service, code, cnpj, cnpjNumber, lote, out); !s) {
        out.error = s.error().message;
        return finish();
    }
    if (out.blockedBy656)
        return finish();

    // The service's hour after "nothing more": no request by last NSU.
    if (state->last137.isValid() && now < state->last137.addSecs(kServiceHourSecs)) {
        out.waitUntil = state->last137.addSecs(kServiceHourSecs);
        return finish();
    }
    if (const Status asked = askByLastNsu(service, code, cnpj, cnpjNumber, lote, out); !asked)
        out.error = asked.error().message;
    return finish();
}

Status SummaryRun::askByLastNsu(DistributionService &service, const QString &code, const QString &cnpj, CpfCnpj cnpjNumber, int lote,
                                RecipientOutcome &out)
{
    db::DfeControlStore control(m_dm.connection());
    auto state = control.load(cnpjNumber);
    if (!state)
        return state.error();
    // The NSU to go on from: the last one whose answer was stored (for a recipient never asked by this
    // program, the highest NSU stored for it).
    qint64 ultNSU = state->known ? state->ultNSU : qMax<qint64>(nsuOf(m_dm.UltimoNSU(cnpj)), 0);

    for (;;) {
        // A stop request ends the run between two answers; each stored answer is whole.
        if (stop::stopRequested())
            return makeError(QStringLiteral("run.stopped"), QStringLiteral("Consulta interrompida: o programa está sendo encerrado."));
        service.setRaiseErrors(true);
        const Result<bool> asked = service.DistribuicaoDFePorUltNSU(code, cnpj, QString::number(ultNSU));
        service.setRaiseErrors(std::nullopt);
        const auto &answer = service.answer();
        const QDateTime now = Clock::instance().now();

        if (answer && answer->cStat == 656) {
            // Blocked for an hour; never retried. Its ultNSU is the service's position, not ours: what
            // lies between was handed out and never stored here, and is recorded as a gap before the
            // run goes on from the service's position (its maxNSU is zero and meaningless).
            const qint64 position = nsuOf(answer->ultNSU);
            db::Transaction tx(m_dm.connection());
            if (!tx.started())
                return tx.started();
            if (position > ultNSU) {
                if (const Status s = control.addGap(cnpjNumber, ultNSU + 1, position,
                                                    QStringLiteral("O serviço já havia entregue até o NSU %1 (656)").arg(position), now);
                    !s)
                    return s;
                out.gapAdded += position - ultNSU;
            }
            if (position > 0) {
                if (const Status s = control.setCursor(cnpjNumber, position); !s)
                    return s;
                if (const Status s = control.setServiceNsu(cnpjNumber, position); !s)
                    return s;
            }
            if (const Status s = control.mark656(cnpjNumber, now, answer->xMotivo); !s)
                return s;
            if (const Status s = tx.commit(); !s)
                return s;
            out.blockedBy656 = true;
            out.waitUntil = now.addSecs(kServiceHourSecs);
            out.lastCStat = 656;
            out.lastMessage = answer->xMotivo;
            return makeError(QStringLiteral("run.656"), answer->xMotivo.isEmpty() ? QStringLiteral("Consumo Indevido") : answer->xMotivo);
        }
        if (!asked)
            return asked.error();
        if (!asked.value() || !answer)
            return makeError(QStringLiteral("run.service"), service.message());

        out.lastCStat = answer->cStat;
        out.lastMessage = answer->xMotivo;
        const auto &docs = answer->documents;
        qint64 next = nsuOf(answer->ultNSU);
        if (next < 0)
            next = docs.isEmpty() ? ultNSU : nsuOf(docs.last().nsu);
        const qint64 maxNSU = nsuOf(answer->maxNSU);

        // The answer's documents, the gaps it shows and the NSU to go on from are stored together: a
        // run stopped halfway asks again for exactly what it had not stored.
        db::Transaction tx(m_dm.connection());
        if (!tx.started())
            return tx.started();
        auto created = storeDocuments(cnpjNumber, lote, *answer, out);
        if (!created)
            return created.error();
        // NSUs the answer skips are handed out all the same. A recipient asked for the first time
        // starts wherever the service's three months begin, which is no gap.
        qint64 expected = ultNSU + 1;
        bool leadingExplained = ultNSU == 0;
        const auto gapTo = [&](qint64 upTo) -> Status {
            if (upTo >= expected && !leadingExplained) {
                if (const Status s = control.addGap(cnpjNumber, expected, upTo, QStringLiteral("NSU ausente da resposta do serviço"), now); !s)
                    return s;
                out.gapAdded += upTo - expected + 1;
            }
            leadingExplained = false;
            return {};
        };
        for (const DistributedDocument &doc : docs) {
            const qint64 n = nsuOf(doc.nsu);
            if (n < expected)
                continue;
            if (const Status s = gapTo(n - 1); !s)
                return s;
            expected = n + 1;
        }
        if (const Status s = gapTo(next); !s)
            return s;
        if (next > ultNSU) {
            if (const Status s = control.setCursor(cnpjNumber, next); !s)
                return s;
        }
        if (maxNSU > 0) {
            if (const Status s = control.setServiceNsu(cnpjNumber, maxNSU); !s)
                return s;
        }
        // Nothing found, or the answer reached the service's last NSU: nothing more for an hour.
        const bool end = answer->cStat == 137 || docs.isEmpty() || (maxNSU > 0 && next >= maxNSU);
        if (end) {
            if (const Status s = control.mark137(cnpjNumber, now); !s)
                return s;
        }
        if (const Status s = tx.commit(); !s)
            return s;
        out.count += created.value();
        if (end)
            return {};

        // An answer that does not move the NSU forward would have us ask the same thing forever.
        if (next <= ultNSU)
            return makeError(
                QStringLiteral("run.nsu"),
                QStringLiteral("O serviço devolveu documentos sem avançar o NSU (%1); a consulta foi interrompida.").arg(ultNSU));
        ultNSU = next;
    }
}

Status SummaryRun::fillGaps(DistributionService &service, const QString &code, const QString &cnpj, CpfCnpj cnpjNumber, int lote,
                            RecipientOutcome &out)
{
    db::DfeControlStore control(m_dm.connection());
    auto gaps = control.gaps(cnpjNumber);
    if (!gaps)
        return gaps.error();
    // Within the hour's budget, by-key requests a person asks for keep what gap filling may not use
    // (DfeControlStore::kGapQueriesPerHour of kSingleQueriesPerHour). The service keeps a document for
    // about three months: a gap wider than what that budget can ask in that time cannot be filled whole.
    // It is said once, plainly, and filled from its newest NSU down, the part the service still holds,
    // instead of from the oldest, which would only meet 632 answers.
    constexpr qint64 kFillableInThreeMonths = qint64(db::DfeControlStore::kGapQueriesPerHour) * 24 * 90;
    const QString wideMark = QStringLiteral("Lacuna grande: ");
    for (const db::DfeGap &gap : *gaps) {
        if (gap.refused)
            continue;
        const bool wide = gap.size() > kFillableInThreeMonths;
        if (wide && !gap.reason.startsWith(wideMark)) {
            out.gapWide = QStringLiteral("%1 NSU(s) faltantes (%2 a %3): mais do que o limite de consultas do serviço permite buscar antes que ele "
                                         "descarte os documentos com mais de três meses; os mais recentes são consultados primeiro, os mais antigos "
                                         "podem se perder. Os XMLs completos dessas notas ainda podem ser importados de arquivos ou baixados pela chave.")
                              .arg(gap.size())
                              .arg(gap.first)
                              .arg(gap.last);
            if (const Status s = control.setGapReason(cnpjNumber, gap.first, wideMark + gap.reason); !s)
                return s;
        }
        for (qint64 i = 0; i < gap.size(); ++i) {
            const qint64 n = wide ? gap.last - i : gap.first + i;
            if (stop::stopRequested())
                return makeError(QStringLiteral("run.stopped"), QStringLiteral("Consulta interrompida: o programa está sendo encerrado."));
            const QDateTime now = Clock::instance().now();
            auto used = control.singleQueriesInHour(cnpjNumber, now);
            if (!used)
                return used.error();
            if (*used >= db::DfeControlStore::kGapQueriesPerHour)
                return {};
            // Counted before it goes out: a run that dies waiting for the answer has spent it too.
            if (const Status s = control.recordSingleQuery(cnpjNumber, now); !s)
                return s;
            const Result<bool> asked = service.DistribuicaoDFePorNSU(code, cnpj, QString::number(n));
            const auto &answer = service.answer();
            if (answer && answer->cStat == 656) {
                if (const Status s = control.mark656(cnpjNumber, now, answer->xMotivo); !s)
                    return s;
                out.blockedBy656 = true;
                out.waitUntil = now.addSecs(kServiceHourSecs);
                out.gapError = answer->xMotivo;
                return {};
            }
            if (!asked)
                return asked.error();
            if (!answer) {
                out.gapError = service.message();
                return {};
            }
            if (answer->cStat == 632) {
                // More than three months old: so is every older NSU of the gaps.
                auto closed = control.closeUpTo(cnpjNumber, n);
                if (!closed)
                    return closed.error();
                out.gapExpired += *closed;
                if (wide)
                    break;
                continue;
            }
            if (answer->cStat != 137 && answer->cStat != 138) {
                // Left open for a later run.
                out.gapError = QStringLiteral("NSU %1: %2").arg(n).arg(answer->xMotivo);
                return {};
            }
            db::Transaction tx(m_dm.connection());
            if (!tx.started())
                return tx.started();
            auto created = storeDocuments(cnpjNumber, lote, *answer, out);
            if (!created)
                return created.error();
            if (const Status s = control.closeNsu(cnpjNumber, n); !s)
                return s;
            if (const Status s = tx.commit(); !s)
                return s;
            out.count += created.value();
            ++out.gapRecovered;
        }
    }
    return {};
}

Result<int> SummaryRun::storeDocuments(CpfCnpj cnpjNumber, int lote, const DistDFeAnswer &answer, RecipientOutcome &out)
{
    const auto &docs = answer.documents;
    db::DataSet &nota = m_dm.cdsNota;
    db::DfeControlStore control(m_dm.connection());
    const QDateTime now = Clock::instance().now();
    // Texts longer than their columns are cut to fit, as the import does: the database would refuse
    // the whole answer for one long name.
    const auto fit = [&nota](const QString &field, const QString &value) -> QVariant {
        const db::Column *c = nota.column(field);
        return c && c->length > 0 ? value.left(c->length) : value;
    };
    int created = 0;
    for (qsizetype i = docs.size() - 1; i >= 0; --i) {
        const DistributedDocument &doc = docs.at(i);
        const qint64 docNsu = nsuOf(doc.nsu);
        if (doc.refused()) {
            if (docNsu > 0) {
                if (const Status s = control.addRefused(cnpjNumber, docNsu, doc.refusal, now); !s)
                    return s.error();
            }
            out.refused << doc.refusal;
            continue;
        }
        if (docNsu > 0) {
            // Whatever gap held it is closed now.
            if (const Status s = control.closeNsu(cnpjNumber, docNsu); !s)
                return s.error();
        }
        if (doc.kind == DocumentKind::ResEvento || doc.kind == DocumentKind::ProcEventoNFe) {
            auto stored = storeEvent(cnpjNumber, docNsu, doc);
            if (!stored)
                return stored.error();
            const QString refusal = *stored;
            if (!refusal.isEmpty()) {
                if (docNsu > 0) {
                    if (const Status s = control.addRefused(cnpjNumber, docNsu, refusal, now); !s)
                        return s.error();
                }
                out.refused << refusal;
            }
            continue;
        }
        if (doc.kind != DocumentKind::ResNFe && doc.kind != DocumentKind::ProcNFe)
            continue;
        const QString key = doc.chave.trimmed();
        if (key.isEmpty())
            continue;
        const bool full = doc.kind == DocumentKind::ProcNFe;
        nota.setParam(QStringLiteral("CPFCNPJ_CLIENTE"), db::sqlValue(cnpjNumber));
        nota.setParam(QStringLiteral("CHAVE"), key);
        if (const Status s = nota.open(); !s)
            return s.error();
        // The signed NF-e goes to the store before its row says so: a store that cannot take it
        // fails the answer, which is asked again.
        const auto storeFull = [&]() -> Status {
            auto stored = documents::storeNoteXml(doc.xNome, doc.cnpjCpf, key, doc.xml);
            if (!stored)
                return stored.error();
            ++out.fullXml;
            return {};
        };
        if (!nota.isEmpty()) {
            if (!full)
                continue;
            // The full NF-e of a summary (after its Ciência): kept as received, the row marked.
            const QString flag = nota.field(QStringLiteral("DOWNLOAD_XML")).toString().trimmed();
            if (!flag.isEmpty()
                && QFileInfo::exists(xmlstore::formataDirFileNFE(doc.xNome, doc.cnpjCpf, key, false)))
                continue;
            if (const Status s = storeFull(); !s)
                return s.error();
            if (const Status s = nota.edit(); !s)
                return s.error();
            (void)nota.setField(QStringLiteral("DOWNLOAD_XML"), QStringLiteral("M"));
            (void)nota.setField(QStringLiteral("DATA_IMPORTACAO_XML"), Clock::instance().today());
            if (const Status s = nota.post(); !s)
                return s.error();
            if (const Status s = control.dropCiencia(cnpjNumber, key); !s)
                return s.error();
            continue;
        }
        if (full) {
            if (const Status s = storeFull(); !s)
                return s.error();
        }
        (void)nota.append();
        (void)nota.setField(QStringLiteral("CPFCNPJ_CLIENTE"), db::sqlValue(cnpjNumber));
        (void)nota.setField(QStringLiteral("NSU"), docNsu < 0 ? 0 : docNsu);
        (void)nota.setField(QStringLiteral("CHAVE"), key);
        if (!doc.cnpjCpf.isEmpty())
            (void)nota.setField(QStringLiteral("CPFCNPJ"), db::sqlValue(toNumber(doc.cnpjCpf)));
        if (!doc.xNome.isEmpty())
            (void)nota.setField(QStringLiteral("RAZAO_SOCIAL"), fit(QStringLiteral("RAZAO_SOCIAL"), doc.xNome));
        if (!doc.ie.isEmpty())
            (void)nota.setField(QStringLiteral("IE"), fit(QStringLiteral("IE"), doc.ie));
        if (doc.dhEmi.isValid())
            (void)nota.setField(QStringLiteral("DATA_EMISSAO"), doc.dhEmi);
        if (doc.tpNF >= 0)
            (void)nota.setField(QStringLiteral("TP_NF"), doc.tpNF);
        (void)nota.setField(QStringLiteral("VALOR"), QVariant::fromValue(doc.vNF));
        if (!doc.digVal.isEmpty())
            (void)nota.setField(QStringLiteral("DIG_VAL"), fit(QStringLiteral("DIG_VAL"), doc.digVal));
        if (doc.dhRecbto.isValid())
            (void)nota.setField(QStringLiteral("DATA_RECEBIMENTO"), doc.dhRecbto);
        if (!doc.nProt.isEmpty())
            (void)nota.setField(QStringLiteral("PROTOCOLO"), fit(QStringLiteral("PROTOCOLO"), doc.nProt));
        if (!doc.situacao.isEmpty())
            (void)nota.setField(QStringLiteral("SITUACAO"), doc.situacao);
        (void)nota.setField(QStringLiteral("RESUMIDA"), QStringLiteral("S"));
        (void)nota.setField(QStringLiteral("TIPO_IMPORTACAO"), QStringLiteral("S"));
        (void)nota.setField(QStringLiteral("LOTE"), lote);
        if (full) {
            (void)nota.setField(QStringLiteral("DOWNLOAD_XML"), QStringLiteral("M"));
            (void)nota.setField(QStringLiteral("DATA_IMPORTACAO_XML"), Clock::instance().today());
        }
        if (const Status s = nota.post(); !s)
            return s.error();
        // A summary of an authorised note waits for its automatic Ciência in the same transaction.
        if (!full && m_autoCiencia && doc.situacao != QLatin1String("2") && doc.situacao != QLatin1String("3")) {
            if (const Status s = control.queueCiencia(cnpjNumber, key, now); !s)
                return s.error();
        }
        // Events received before their note.
        if (const Status s = db::DfeEventStore(m_dm.connection()).applyTo(key); !s)
            return s.error();
        if (const Status s = documents::placeEventFiles(m_dm.connection(), key, doc.xNome, doc.cnpjCpf); !s)
            return s.error();
        ++created;
    }
    return created;
}

Result<QString> SummaryRun::storeEvent(CpfCnpj cnpjNumber, qint64 docNsu, const DistributedDocument &doc)
{
    const EventSummary &ev = doc.event;
    const QString key = ev.chNFe.trimmed();
    bool okType = false;
    bool okSeq = false;
    const int tpEvento = ev.tpEvento.toInt(&okType);
    const int nSeq = ev.nSeqEvento.isEmpty() ? 1 : ev.nSeqEvento.toInt(&okSeq);
    if (ev.nSeqEvento.isEmpty())
        okSeq = true;
    if (!xmlstore::isAccessKey(key) || !okType || ev.tpEvento.size() != 6 || !okSeq || nSeq < 1 || nSeq > 99)
        return QStringLiteral("NSU %1: evento sem chave, tipo ou sequência válidos").arg(doc.nsu);

    db::ReceivedEvent e;
    e.recipient = cnpjNumber;
    e.chave = key;
    e.tpEvento = tpEvento;
    e.nSeqEvento = nSeq;
    e.dhEvento = ev.dhEvento;
    e.xEvento = ev.xEvento;
    e.protocolo = ev.nProt;
    e.nsu = docNsu;
    e.autor = toNumber(ev.cnpjCpf);
    if (doc.kind == DocumentKind::ProcEventoNFe) {
        // Beside its note: in the note's issuer folder, or (a note not here yet) the folder of the
        // issuer the key names.
        QString name;
        QString issuer = key.mid(6, 14);
        auto row = m_dm.connection().query(QStringLiteral("SELECT FIRST 1 RAZAO_SOCIAL, CPFCNPJ FROM NOTA WHERE CHAVE = ?"), {key});
        if (!row)
            return row.error();
        if (!row->isEmpty() && !row->rows.first()[1].isNull()) {
            name = row->rows.first()[0].toString();
            issuer = row->rows.first()[1].toString();
        }
        e.arquivo = documents::eventFilePath(name, issuer, key, tpEvento, nSeq);
        if (const Status s = documents::writeXmlFile(e.arquivo, doc.xml); !s)
            return s.error();
    }
    if (const Status s = db::DfeEventStore(m_dm.connection()).record(e); !s)
        return s.error();
    return QString();
}

void SummaryRun::sendAutoCiencia(CpfCnpj cnpjNumber, RecipientOutcome &out)
{
    db::DfeControlStore control(m_dm.connection());
    auto pending = control.pendingCiencia(cnpjNumber);
    if (!pending) {
        out.cienciaError = pending.error().message;
        return;
    }
    if (pending->isEmpty())
        return;
    QList<NoteRef> notes;
    for (const QString &key : std::as_const(*pending))
        notes << NoteRef { cnpjNumber, key };
    CaptionRelay relay(m_observer);
    const ManifestationReport report = Manifestation(m_dm, m_certificates, m_client, relay).run(notes, 1);
    int answered = 0;
    for (const NoteOutcome &n : report.notes) {
        if (!n.answered)
            continue;
        ++answered;
        if (n.ok)
            ++out.cienciaSent;
        else
            out.cienciaRefused << n.text;
        // Answered is done with: a refusal is the service's last word on it.
        if (const Status s = control.dropCiencia(cnpjNumber, n.note.chave); !s) {
            out.cienciaError = s.error().message;
            break;
        }
    }
    out.cienciaPending = int(pending->size()) - answered;
    if (out.cienciaPending > 0 && out.cienciaError.isEmpty()) {
        if (report.error)
            out.cienciaError = report.error->message;
        else {
            for (const NoteOutcome &n : report.notes) {
                if (!n.answered) {
                    out.cienciaError = n.text;
                    break;
                }
            }
        }
    }
}

RunLogEntry SummaryRun::describe(const RecipientOutcome &o, RunLogEntry entry)
{
    QStringList parts;
    if (o.busyElsewhere) {
        entry.msg = QStringLiteral("Download deste destinatário em andamento em outra janela ou estação; ignorado nesta execução.");
        return entry;
    }
    if (!o.error.isEmpty()) {
        parts << o.error;
        // What was stored before the error stays stored: say so beside it.
        if (o.count > 0)
            parts << QString::number(o.count) + QStringLiteral(" nota(s) baixada(s) antes do erro");
        entry.erro = true;
    } else if (o.waitUntil && o.count == 0 && o.gapRecovered == 0 && o.gapAdded == 0) {
        parts << waitText(*o.waitUntil, o.blockedBy656);
        entry.erro = o.blockedBy656;
    } else if (o.lastCStat != 0 && o.lastCStat != 137 && o.lastCStat != 138 && o.lastCStat != 656) {
        parts << o.lastMessage;
        entry.erro = true;
    } else {
        parts << (o.count == 0 ? QStringLiteral("Nenhuma nota nova encontrada") : QString::number(o.count) + QStringLiteral(" nota(s) baixada(s)"));
        if (o.blockedBy656 && o.waitUntil) {
            parts << waitText(*o.waitUntil, true);
            entry.erro = true;
        }
    }
    if (o.gapAdded > 0)
        parts << QStringLiteral("%1 NSU(s) entregue(s) pelo serviço não chegaram aqui e serão consultados um a um").arg(o.gapAdded);
    if (o.gapRecovered > 0)
        parts << QStringLiteral("%1 NSU(s) faltante(s) recuperado(s) nesta execução").arg(o.gapRecovered);
    if (o.gapMissing > 0) {
        // Notes may be missing until the gap is closed: an error entry.
        parts << QStringLiteral("faltam %1 NSU(s); a próxima parte pode ser consultada a partir de %2")
                     .arg(o.gapMissing)
                     .arg(formats::dateTime(o.gapNextAt));
        entry.erro = true;
    }
    if (!o.gapError.isEmpty())
        parts << QStringLiteral("consulta dos NSUs faltantes interrompida: %1").arg(o.gapError);
    if (o.gapExpired > 0) {
        parts << QStringLiteral("%1 NSU(s) faltante(s) com mais de três meses já não estão no serviço (632); os XMLs completos dessas notas "
                                "podem ser importados de arquivos ou baixados pela chave")
                     .arg(o.gapExpired);
        entry.erro = true;
    }
    if (!o.gapWide.isEmpty()) {
        parts << o.gapWide;
        entry.erro = true;
    }
    if (!o.refused.isEmpty()) {
        parts << QStringLiteral("%1 documento(s) recusado(s): %2").arg(o.refused.size()).arg(o.refused.join(QStringLiteral(" | ")));
        entry.erro = true;
    }
    if (o.fullXml > 0)
        parts << QStringLiteral("%1 XML(s) completo(s) gravado(s)").arg(o.fullXml);
    if (o.cienciaSent > 0)
        parts << QStringLiteral("Ciência da Emissão automática registrada para %1 nota(s)").arg(o.cienciaSent);
    if (!o.cienciaRefused.isEmpty()) {
        parts << QStringLiteral("Ciência automática recusada: %1").arg(o.cienciaRefused.join(QStringLiteral(" | ")));
        entry.erro = true;
    }
    if (o.cienciaPending > 0) {
        parts << QStringLiteral("%1 Ciência(s) automática(s) não enviada(s), fica(m) para a próxima execução: %2")
                     .arg(o.cienciaPending)
                     .arg(o.cienciaError);
        entry.erro = true;
    } else if (!o.cienciaError.isEmpty()) {
        parts << QStringLiteral("Ciência automática: %1").arg(o.cienciaError);
        entry.erro = true;
    }
    entry.msg = parts.join(QStringLiteral("; "));
    return entry;
}

Result<SummaryRunResult> SummaryRun::AtualizaTudo()
{
    SummaryRunResult result;
    db::DataSet &recipients = m_dm.cdsCON_EmitDestOK;
    if (const Status s = recipients.open(); !s)
        return s.error();
    // Taken out of the dataset first: the manifestation opens it again on its own.
    struct Recipient
    {
        CpfCnpj cpfcnpj;
        QString serial;
    };
    QList<Recipient> rows;
    for (int r = 0; r < recipients.rowCount(); ++r) {
        const CpfCnpj n = CpfCnpj::fromStored(recipients.value(r, QStringLiteral("CPFCNPJ")).toString());
        if (m_only.isNull() || n == m_only)
            rows << Recipient { n, recipients.value(r, QStringLiteral("SERIE_CERT")).toString() };
    }
    if (rows.isEmpty()) {
        result.noRecipients = true;
        return result;
    }

    m_observer.setCaption(QStringLiteral("Aguarde.."));
    m_observer.setCaption(QStringLiteral("Baixando Notas\nAguarde.."));

    // Whatever happens below, the certificate active before the run is put back.
    companies::ScopedCertificate keepPrevious(m_certificates, m_certificates.serial());
    const auto previousClientCert = m_client.certificate();
    struct PutBack
    {
        ServiceClient &client;
        std::shared_ptr<const companies::LoadedCertificate> cert;
        ~PutBack() { client.setCertificate(cert); }
    } putBack { m_client, previousClientCert };

    result.recipients = int(rows.size());
    const int lote = m_dm.GetUltimoLote();
    const auto log = [&](RunLogEntry e) {
        if (e.erro)
            ++result.errorEntries;
        m_observer.InsertMSG(e);
    };

    int index = 0;
    for (const Recipient &recipient : std::as_const(rows)) {
        if (stop::stopRequested())
            break;
        ++index;
        const CpfCnpj rowCnpj = recipient.cpfcnpj;
        m_certificates.setSerial(recipient.serial);
        auto cert = m_certificates.load();
        const QString certCnpj = cert ? cert.value()->info().cpfCnpj : QString();
        if (!cert || toNumber(certCnpj).isNull()) {
            // A certificate that is there but cannot be opened (no password, a wrong one) says why.
            const bool missing = cert || cert.error().code == QLatin1String("cert.notfound") || cert.error().code == QLatin1String("cert.none");
            log({ rowCnpj.formatted(), cert ? cert.value()->info().holderName : QString(), QString(),
                  missing ? QStringLiteral("Certificado não localizado") : cert.error().message, true });
            continue;
        }
        const companies::CertificateInfo &info = cert.value()->info();
        const QString certText = info.serial + (info.kind.isEmpty() ? QString() : QStringLiteral(" - ") + info.kind);
        if (toNumber(certCnpj) != rowCnpj) {
            log({ cpfcnpj::formatted(certCnpj), info.holderName, certText,
                  QStringLiteral("Cpf/Cnpj de certificado divergente (") + rowCnpj.formatted() + QLatin1Char(')'), true });
            continue;
        }
        if (info.notAfter.date() < Clock::instance().today()) {
            log({ cpfcnpj::formatted(certCnpj), info.holderName, QString(), QStringLiteral("Certificado vencido"), true });
            continue;
        }
        m_observer.setCaption(QStringLiteral("Baixando Notas %1 de %2\n%3\nAguarde..").arg(index).arg(rows.size()).arg(info.holderName));

        m_client.setCertificate(cert.value());
        auto outcome = RetornaNotas(lote);
        RunLogEntry entry { cpfcnpj::formatted(certCnpj), info.holderName, certText, QString(), false };
        if (!outcome) {
            entry.msg = outcome.error().message;
            entry.erro = true;
        } else {
            // The rows a recipient stored before an error are stored: they count.
            result.total += outcome->count;
            entry = describe(*outcome, entry);
        }
        log(entry);
    }

    if (result.total != 0) {
        result.statusText = QString::number(result.total) + QStringLiteral(" nota(s) baixada(s)");
        result.lote = lote;
    } else {
        result.statusText = QStringLiteral("Nenhuma nota nova encontrada");
        result.lote = 0;
    }
    if (m_dm.cdsCON_NOTAS_ENTRADA.isOpen())
        (void)m_dm.cdsCON_NOTAS_ENTRADA.refresh();
    return result;
}

} // namespace kesta::retrieval
