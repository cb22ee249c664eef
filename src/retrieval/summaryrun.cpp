#include "retrieval/summaryrun.h"

#include "retrieval/distributionservice.h"
#include "retrieval/exchange.h"
#include "retrieval/services.h"

#include "companies/certificatecontext.h"

#include "database/dfecontrol.h"
#include "database/dmnota.h"

#include "common/clock.h"
#include "common/cpfcnpj.h"
#include "common/formats.h"
#include "common/stopsignal.h"

namespace kesta::retrieval {

namespace {

constexpr int kServiceHourSecs = 3600;

qint64 toNumber(const QString &digits)
{
    bool ok = false;
    const qint64 n = cpfcnpj::digitsOnly(digits).toLongLong(&ok);
    return ok ? n : 0;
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
    recipient.setParam(QStringLiteral("CPFCNPJ"), toNumber(cpfcnpj));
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
    const qint64 cnpjNumber = toNumber(cnpj);

    db::DfeControlStore control(m_dm.connection());
    if (const Status s = control.ensure(); !s)
        return s.error();
    auto state = control.load(cnpjNumber);
    if (!state)
        return state.error();

    // The service's hour after "nothing found" or after a block.
    const QDateTime now = Clock::instance().now();
    if (state->last656.isValid() && now < state->last656.addSecs(kServiceHourSecs)) {
        out.waitUntil = state->last656.addSecs(kServiceHourSecs);
        out.blockedBy656 = true;
        return out;
    }
    if (state->last137.isValid() && now < state->last137.addSecs(kServiceHourSecs)) {
        out.waitUntil = state->last137.addSecs(kServiceHourSecs);
        return out;
    }

    // Continue where the service left us, or after the highest NSU stored, whichever is further.
    qint64 ultNSU = qMax<qint64>(state->ultNSU, nsuOf(m_dm.UltimoNSU(cnpj)));
    ultNSU = qMax<qint64>(ultNSU, 0);

    DistributionService service(m_client);

    // The author's state is the recipient's: the same for every batch.
    auto uf = authorState(cnpj, cert->info().uf, cert->info().holderName);
    if (!uf)
        return uf.error();
    const int code = ibgeStateCode(uf.value());

    for (;;) {
        // A stop request ends the run between two answers; each stored answer is whole.
        if (stop::stopRequested())
            return makeError(QStringLiteral("run.stopped"), QStringLiteral("Consulta interrompida: o programa está sendo encerrado."));
        service.setRaiseErrors(true);
        const Result<bool> asked = service.DistribuicaoDFePorUltNSU(QString::number(code), cnpj, QString::number(ultNSU));
        service.setRaiseErrors(std::nullopt);
        const auto &answer = service.answer();

        if (answer && answer->cStat == 656) {
            // Blocked for an hour: keep the ultNSU it carries (its maxNSU is zero and meaningless), never retry.
            const qint64 carried = nsuOf(answer->ultNSU);
            if (carried > 0)
                (void)control.saveUltNsu(cnpjNumber, carried);
            (void)control.mark656(cnpjNumber, Clock::instance().now(), answer->xMotivo);
            return makeError(QStringLiteral("run.656"), answer->xMotivo.isEmpty() ? QStringLiteral("Consumo Indevido") : answer->xMotivo);
        }
        if (!asked)
            return asked.error();
        if (!asked.value() || !answer)
            return makeError(QStringLiteral("run.service"), service.message());

        out.lastCStat = answer->cStat;
        out.lastMessage = answer->xMotivo;
        const auto &docs = answer->documents;
        if (docs.isEmpty()) {
            if (answer->cStat == 137)
                (void)control.mark137(cnpjNumber, Clock::instance().now());
            const qint64 carried = nsuOf(answer->ultNSU);
            if (carried > 0)
                (void)control.saveUltNsu(cnpjNumber, carried);
            return out;
        }

        // The batch's rows and the NSU to continue from are stored together: a run stopped halfway
        // asks again for exactly what it had not stored.
        qint64 next = nsuOf(answer->ultNSU);
        if (next < 0)
            next = nsuOf(docs.last().nsu);
        auto created = storeAnswer(cnpjNumber, lote, *answer, next);
        if (!created)
            return created.error();
        out.count += created.value();

        // An answer that does not move the NSU forward would have us ask the same thing forever.
        if (next <= ultNSU)
            return makeError(
                QStringLiteral("run.nsu"),
                QStringLiteral("O serviço devolveu documentos sem avançar o NSU (%1); a consulta foi interrompida.").arg(ultNSU));
        ultNSU = next;
    }
}

Result<int> SummaryRun::storeAnswer(qint64 cnpjNumber, int lote, const DistDFeAnswer &answer, qint64 next)
{
    const auto &docs = answer.documents;
    db::DataSet &nota = m_dm.cdsNota;
    db::DfeControlStore control(m_dm.connection());
    db::Transaction tx(m_dm.connection());
    if (!tx.started())
        return tx.started().error();
    int created = 0;
    for (qsizetype i = docs.size() - 1; i >= 0; --i) {
        const DistributedDocument &doc = docs.at(i);
        if (doc.kind != DocumentKind::ResNFe && doc.kind != DocumentKind::ProcNFe)
            continue;
        const QString key = doc.chave.trimmed();
        if (key.isEmpty())
            continue;
        nota.setParam(QStringLiteral("CPFCNPJ_CLIENTE"), cnpjNumber);
        nota.setParam(QStringLiteral("CHAVE"), key);
        if (const Status s = nota.open(); !s)
            return s.error();
        if (!nota.isEmpty())
            continue;
        (void)nota.append();
        const qint64 docNsu = nsuOf(doc.nsu);
        (void)nota.setField(QStringLiteral("CPFCNPJ_CLIENTE"), cnpjNumber);
        (void)nota.setField(QStringLiteral("NSU"), docNsu < 0 ? 0 : docNsu);
        (void)nota.setField(QStringLiteral("CHAVE"), key);
        if (!doc.cnpjCpf.isEmpty())
            (void)nota.setField(QStringLiteral("CPFCNPJ"), toNumber(doc.cnpjCpf));
        if (!doc.xNome.isEmpty())
            (void)nota.setField(QStringLiteral("RAZAO_SOCIAL"), doc.xNome);
        if (!doc.ie.isEmpty())
            (void)nota.setField(QStringLiteral("IE"), doc.ie);
        if (doc.dhEmi.isValid())
            (void)nota.setField(QStringLiteral("DATA_EMISSAO"), doc.dhEmi);
        if (doc.tpNF >= 0)
            (void)nota.setField(QStringLiteral("TP_NF"), doc.tpNF);
        (void)nota.setField(QStringLiteral("VALOR"), QVariant::fromValue(doc.vNF));
        if (!doc.digVal.isEmpty())
            (void)nota.setField(QStringLiteral("DIG_VAL"), doc.digVal);
        if (doc.dhRecbto.isValid())
            (void)nota.setField(QStringLiteral("DATA_RECEBIMENTO"), doc.dhRecbto);
        if (!doc.nProt.isEmpty())
            (void)nota.setField(QStringLiteral("PROTOCOLO"), doc.nProt);
        if (!doc.situacao.isEmpty())
            (void)nota.setField(QStringLiteral("SITUACAO"), doc.situacao);
        (void)nota.setField(QStringLiteral("RESUMIDA"), QStringLiteral("S"));
        (void)nota.setField(QStringLiteral("TIPO_IMPORTACAO"), QStringLiteral("S"));
        (void)nota.setField(QStringLiteral("LOTE"), lote);
        if (const Status s = nota.post(); !s)
            return s.error();
        ++created;
    }
    if (next > 0) {
        if (const Status s = control.saveUltNsu(cnpjNumber, next); !s)
            return s.error();
    }
    if (const Status s = tx.commit(); !s)
        return s.error();
    return created;
}

Result<SummaryRunResult> SummaryRun::AtualizaTudo()
{
    SummaryRunResult result;
    db::DataSet &recipients = m_dm.cdsCON_EmitDestOK;
    if (const Status s = recipients.open(); !s)
        return s.error();
    QList<int> rows;
    for (int r = 0; r < recipients.rowCount(); ++r) {
        if (m_only == 0 || recipients.value(r, QStringLiteral("CPFCNPJ")).toLongLong() == m_only)
            rows << r;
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
    for (int r : rows) {
        if (stop::stopRequested())
            break;
        ++index;
        const qint64 rowCnpj = recipients.value(r, QStringLiteral("CPFCNPJ")).toLongLong();
        m_certificates.setSerial(recipients.value(r, QStringLiteral("SERIE_CERT")).toString());
        auto cert = m_certificates.load();
        const QString certCnpj = cert ? cert.value()->info().cpfCnpj : QString();
        if (!cert || toNumber(certCnpj) == 0) {
            // A certificate that is there but cannot be opened (no password, a wrong one) says why.
            const bool missing = cert || cert.error().code == QLatin1String("cert.notfound") || cert.error().code == QLatin1String("cert.none");
            log({ cpfcnpj::formatted(rowCnpj), cert ? cert.value()->info().holderName : QString(), QString(),
                  missing ? QStringLiteral("Certificado não localizado") : cert.error().message, true });
            continue;
        }
        const companies::CertificateInfo &info = cert.value()->info();
        const QString certText = info.serial + (info.kind.isEmpty() ? QString() : QStringLiteral(" - ") + info.kind);
        if (toNumber(certCnpj) != rowCnpj) {
            log({ cpfcnpj::formatted(certCnpj), info.holderName, certText,
                  QStringLiteral("Cpf/Cnpj de certificado divergente (") + cpfcnpj::formatted(rowCnpj) + QLatin1Char(')'), true });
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
        } else if (outcome->waitUntil) {
            entry.msg = waitText(*outcome->waitUntil, outcome->blockedBy656);
            entry.erro = outcome->blockedBy656;
        } else {
            result.total += outcome->count;
            // Decided on the status code: 137 (nothing more) ends a recipient normally.
            if (outcome->lastCStat != 137 && outcome->lastCStat != 138) {
                entry.msg = outcome->lastMessage;
                entry.erro = true;
            } else {
                entry.msg = outcome->count == 0 ? QStringLiteral("Nenhuma nota nova encontrada")
                                                : QString::number(outcome->count) + QStringLiteral(" nota(s) baixada(s)");
            }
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
