/*
 * Sends the recipient's manifestation events for a list of notes and records what the tax service
 * answered. run sorts the notes so each recipient's notes sit together and queues one EventItem
 * per note in an EventService. It sends the queue when the recipient changes or the batch limit is
 * reached, after pointing the CertificateContext serial and the ServiceClient certificate at that
 * recipient's. Each answer is matched by key to a queued note: the event file is written, an
 * accepted note is edited in cdsNota, and it may be fetched in full through FullXmlDownload.
 * Results gather in a ManifestationReport, and a step that fails stops the run and marks every
 * unsent note with its error.
 */
#include "retrieval/manifestation.h"

#include "retrieval/eventmessages.h"
#include "retrieval/eventservice.h"
#include "retrieval/exchange.h"

#include "companies/certificatecontext.h"

#include "database/dmnota.h"

#include "documents/xmlstore.h"

#include "common/clock.h"
#include "common/cpfcnpj.h"

#include <QHash>

#include <algorithm>

namespace kesta::retrieval {

namespace {

// Appended by messageText only when the report has some registered event.
const QString kWaitLine = QStringLiteral("Aguarde alguns minutos para baixar o xml da nota manifestada!");

// Lines show only the key's last four characters after a run of dots; a key shorter than four
// characters is shown whole.
QString lastFour(const QString &key)
{
    return key.right(4);
}

// Reported once per CPF recipient; no event is sent for a CPF.
QString cpfLine(CpfCnpj cpfcnpj)
{
    return QStringLiteral("- CPF: ") + cpfcnpj.formatted() + QStringLiteral(". Função não disponível para E-CPF");
}

// Used when the recipient is not among the rows of cdsCON_EmitDestOK; the notes of that batch are
// reported but the run goes on.
QString certificateLine(CpfCnpj cpfcnpj)
{
    return QStringLiteral("- Certificado Digital do CPF/CNPJ ") + cpfcnpj.formatted()
        + QStringLiteral(" não encontrado, vencido ou inativo");
}

// Holds the client's certificate from before the run and sets it back on the client when run
// returns, on every path including the breaks out of the loop.
struct ClientCertificateBack
{
    ServiceClient &client;
    std::shared_ptr<const companies::LoadedCertificate> cert;
    ~ClientCertificateBack() { client.setCertificate(cert); }
};

} // namespace

// Lines are joined with newlines; the wait line follows a newline and a carriage return, so a
// report with no registered event shows only its lines.
QString ManifestationReport::messageText() const
{
    if (lines.isEmpty())
        return {};
    QString text = lines.join(QLatin1Char('\n'));
    if (manifested)
        text += QLatin1Char('\n') + QStringLiteral("\r") + kWaitLine;
    return text;
}

Manifestation::Manifestation(db::DmNota &dm, companies::CertificateContext &certificates, ServiceClient &client,
                             NoteActionObserver &observer)
    : m_dm(dm)
    , m_certificates(certificates)
    , m_client(client)
    , m_observer(observer)
{
}

// Returns an empty report, with no error, for an empty list; an unknown tag or an invalid
// justification returns an error before anything is sent or the caption changes.
ManifestationReport Manifestation::run(const QList<NoteRef> &given, int tag, const QString &justificativa, bool download)
{
    ManifestationReport report;
    if (given.isEmpty())
        return report;
    const ManifestationKind *kind = manifestationKind(tag);
    if (!kind) {
        report.error = makeError(QStringLiteral("event.kind"), QStringLiteral("Tipo de manifestação inválido: %1").arg(tag));
        return report;
    }
    if (kind->needsJustification) {
        if (const Status s = checkJustification(justificativa); !s) {
            report.error = s.error();
            return report;
        }
    }

    m_observer.setCaption(QStringLiteral("Aguarde.."));
    m_observer.setCaption(QStringLiteral("Conectando à SEFAZ\nAguarde.."));

    // The work list: the notes of one recipient follow each other, highest recipient first.
    QList<NoteRef> work = given;
    // The flush test below compares a note with the next one, so a recipient's notes must be
    // adjacent; stable_sort keeps the given order within one recipient.
    std::stable_sort(work.begin(), work.end(), [](const NoteRef &a, const NoteRef &b) { return a.cpfcnpjCliente > b.cpfcnpjCliente; });

    // Whatever happens below, the certificate active before is put back.
    companies::ScopedCertificate keepPrevious(m_certificates, m_certificates.serial());
    // Declared after keepPrevious, so it is destroyed first and the client's certificate is put
    // back before the serial is.
    ClientCertificateBack putBack { m_client, m_client.certificate() };

    // The test is a substring search over all lines so far, so the CPF or certificate line of one
    // recipient appears once however many of its notes come up.
    const auto addOnce = [&report](const QString &line) {
        if (!report.lines.join(QLatin1Char('\n')).contains(line))
            report.lines << line;
    };

    EventService events(m_client);
    events.setRaiseErrors(true);
    events.clear();
    FullXmlDownload fullXml(m_dm, m_client);
    fullXml.setRaiseErrors(true);
    QList<NoteRef> batch;

    // Marks as not sent every note queued in the current batch and every note from index from to
    // the end, each with the error's message as detail; notes already reported keep their outcome.
    const auto stop = [&](const Error &error, qsizetype from) {
        report.error = error;
        for (const NoteRef &n : std::as_const(batch))
            report.notes << NoteOutcome { n, false,
                                          QStringLiteral("Chave: .....") + lastFour(n.chave) + QStringLiteral(": evento não enviado"),
                                          error.message };
        for (qsizetype j = from; j < work.size(); ++j)
            report.notes << NoteOutcome { work.at(j), false,
                                          QStringLiteral("Chave: .....") + lastFour(work.at(j).chave)
                                              + QStringLiteral(": evento não enviado"),
                                          error.message };
    };

    for (qsizetype i = 0; i < work.size(); ++i) {
        const NoteRef &note = work.at(i);
        const CpfCnpj r = note.cpfcnpjCliente;
        // A CPF note gets its outcome without an event and without touching the queue.
        if (r.isCpf()) {
            const QString line = cpfLine(r);
            addOnce(line);
            report.notes << NoteOutcome { note, false, line, {} };
            continue;
        }
        // A batch is sent at the last note, when the next note has another recipient, or when the
        // queue is about to reach kMaxEventsPerBatch. If that limit is 20, the test is met when 19
        // events are already queued, so the batch sent holds 20 events.
        const bool flush = i == work.size() - 1 || work.at(i + 1).cpfcnpjCliente != r || events.count() + 1 >= kMaxEventsPerBatch;

        EventItem event;
        event.chNFe = note.chave;
        event.cnpjCpf = r.text();
        event.dhEvento = Clock::instance().now();
        event.tpEvento = kind->tpEvento;
        event.descEvento = kind->descEvento;
        if (kind->needsJustification)
            event.xJust = justificativa;
        events.add(event);
        batch << note;
        if (!flush)
            continue;

        // The recipient must be active with a certificate still valid.
        db::DataSet &ok = m_dm.cdsCON_EmitDestOK;
        // The active recipients are read only at a flush, once per batch.
        if (const Status s = ok.open(); !s) {
            stop(s.error(), i + 1);
            break;
        }
        int row = -1;
        for (int k = 0; k < ok.rowCount(); ++k) {
            if (CpfCnpj::fromStored(ok.value(k, QStringLiteral("CPFCNPJ")).toString()) == r) {
                row = k;
                break;
            }
        }
        // An unknown or inactive recipient drops its whole batch and the loop goes on with the
        // next note.
        if (row < 0) {
            const QString line = certificateLine(r);
            addOnce(line);
            for (const NoteRef &n : std::as_const(batch))
                report.notes << NoteOutcome { n, false, line, {} };
            events.clear();
            batch.clear();
            continue;
        }
        // The serial is set before load, so load reads that recipient's certificate; a failure to
        // load ends the run for this and every later note.
        m_certificates.setSerial(ok.value(row, QStringLiteral("SERIE_CERT")).toString());
        auto cert = m_certificates.load();
        if (!cert) {
            stop(makeError(QStringLiteral("event.sign"), QStringLiteral("Falha ao assinar o Envio de Evento ") + cert.error().message),
                 i + 1);
            break;
        }
        m_client.setCertificate(*cert);
        const QString holder = cert.value()->info().holderName;
        m_observer.setCaption(QStringLiteral("Manifestando %1 nota(s)\n%2\nAguarde..").arg(batch.size()).arg(holder));

        // A call error and a false result both end the run; on false the message comes from the
        // service object.
        const Result<bool> sent = events.EnviarEvento(1);
        if (!sent || !*sent) {
            stop(sent ? makeError(QStringLiteral("event.batch"), events.message()) : sent.error(), i + 1);
            break;
        }

        // Keys are removed as they are answered, so after the answer loop the hash holds exactly
        // the notes left without an answer.
        QHash<QString, NoteRef> inBatch;
        for (const NoteRef &n : std::as_const(batch))
            inBatch.insert(n.chave, n);
        bool failed = false;
        for (const EventResult &answer : events.answer()->events) {
            const QString k = answer.chNFe;
            const QString shortKey = QStringLiteral("Chave: .....") + lastFour(k);
            // An answer is matched to what was sent before anything changes: an answer for a key this
            // batch did not send (or a second answer for one) changes nothing and is reported.
            if (!inBatch.contains(k)) {
                // This also catches a second answer for a key already handled, since that key was
                // removed from inBatch.
                const QString line = shortKey + QStringLiteral(": resposta da SEFAZ para uma nota que não foi enviada neste lote; nada foi alterado");
                report.lines << line;
                report.notes << NoteOutcome { NoteRef { r, k }, false, line, answer.xMotivo };
                continue;
            }
            const NoteRef target = inBatch.value(k);
            inBatch.remove(k);
            NoteOutcome outcome { target, false, {}, {} };
            outcome.answered = true;

            // The registered event is kept, whether or not its note is in the database.
            if (answer.registered()) {
                // The file is written before the cStat check, so a registered event is kept even
                // when the note is not updated below; a failed write only adds a line.
                const QString path = eventFilePath(r.text(), k, answer.tpEvento, answer.nSeqEvento);
                const QByteArray proc = events.procEvento(answer);
                const Status written = proc.isEmpty()
                    ? Status(makeError(QStringLiteral("event.file"), QStringLiteral("evento sem assinatura enviada")))
                    : documents::writeXmlFile(path, proc);
                if (written)
                    report.eventFiles << path;
                else
                    report.lines << shortKey + QStringLiteral(": evento registrado, mas o arquivo do evento não foi gravado: ")
                            + written.error().message.simplified();
            }

            // Only 135 (registered) and 573 (reported as a duplicate) go on to update the note;
            // any other status reports the service's reason and leaves the note not ok.
            if (answer.cStat != 135 && answer.cStat != 573) {
                outcome.text = shortKey + QStringLiteral(": ") + answer.xMotivo;
                report.lines << outcome.text;
                report.notes << outcome;
                continue;
            }

            db::DataSet &nota = m_dm.cdsNota;
            // The note is looked up by the pair of recipient and key.
            nota.setParam(QStringLiteral("CPFCNPJ_CLIENTE"), db::sqlValue(r));
            nota.setParam(QStringLiteral("CHAVE"), k);
            if (const Status s = nota.open(); !s) {
                report.error = s.error();
                failed = true;
                break;
            }
            // For 573 on a note not in the database the outcome is ok but no report line is added.
            if (nota.isEmpty()) {
                // A registered event of a note the database does not hold is still reported.
                if (answer.cStat == 135) {
                    report.manifested = true;
                    outcome.ok = true;
                    outcome.text = shortKey + QStringLiteral(": Nota Manifestada com Sucesso (nota não encontrada na base de dados)");
                    report.lines << outcome.text;
                } else {
                    outcome.ok = true;
                    outcome.text = shortKey + QStringLiteral(": Duplicidade de Manifestação");
                }
                report.notes << outcome;
                continue;
            }
            // Every failure from here on ends this batch; the ones after edit call cancel so the
            // row is not left in edit.
            if (const Status s = nota.edit(); !s) {
                report.error = s.error();
                failed = true;
                break;
            }
            QString downloadLine;
            bool downloaded = false;
            if (download) {
                // An empty UF skips the fetch, so got stays 0 and the note is reported as not
                // downloaded.
                auto uf = recipientUf(m_dm, r, holder, companies::GetUFCert(cert.value()->info().subject), m_observer);
                if (!uf) {
                    nota.cancel();
                    report.error = uf.error();
                    failed = true;
                    break;
                }
                int got = 0;
                if (!uf->isEmpty()) {
                    auto fetched = fullXml.BaixaXmlManifestado(*uf, r.text(), k);
                    if (!fetched) {
                        nota.cancel();
                        report.error = fetched.error();
                        failed = true;
                        break;
                    }
                    got = *fetched;
                }
                downloaded = got == 1;
                downloadLine = downloaded ? QStringLiteral("  XML baixado com sucesso") : QStringLiteral("  Não foi possivel baixar XML");
                // "M" marks a full XML fetched after manifesting, and the import date is stamped
                // only when exactly one document came back.
                if (downloaded) {
                    (void)nota.setField(QStringLiteral("DOWNLOAD_XML"), QStringLiteral("M"));
                    (void)nota.setField(QStringLiteral("DATA_IMPORTACAO_XML"), Clock::instance().today());
                }
            }
            // A new registration stamps today's date and the tag as the note's manifestation.
            if (answer.cStat == 135) {
                report.manifested = true;
                outcome.text = shortKey + QStringLiteral(": Nota Manifestada com Sucesso");
                (void)nota.setField(QStringLiteral("DATA_MANIFESTACAO"), Clock::instance().today());
                (void)nota.setField(QStringLiteral("TIPO_MANIFESTACAO"), tag);
            } else {
                outcome.text = QStringLiteral("Chave .....") + lastFour(k) + QStringLiteral(": Duplicidade de Manifestação");
                // The service already holds this event (its answer to an earlier send was lost): a note
                // without the manifestation recorded here records it, dated when the service registered it.
                if (nota.field(QStringLiteral("TIPO_MANIFESTACAO")).isNull()) {
                    // The first 19 characters hold date and time without the zone offset; a value
                    // that does not parse falls back to today.
                    const QDateTime registered = QDateTime::fromString(answer.dhRegEvento.left(19), Qt::ISODate);
                    (void)nota.setField(QStringLiteral("DATA_MANIFESTACAO"), registered.isValid() ? registered.date() : Clock::instance().today());
                    (void)nota.setField(QStringLiteral("TIPO_MANIFESTACAO"), tag);
                    report.manifested = true;
                    outcome.text += QStringLiteral(" (já registrada na SEFAZ; registrada também aqui)");
                }
            }
            outcome.ok = true;
            report.lines << outcome.text;
            // The outcome's line is already in the report before post; a failed post ends the run
            // with the error.
            if (const Status s = nota.post(); !s) {
                report.error = s.error();
                failed = true;
                break;
            }
            if (!downloadLine.isEmpty()) {
                report.lines << downloadLine;
                outcome.detail = downloadLine.trimmed();
            }
            report.notes << outcome;
        }
        if (failed) {
            // Only notes still unanswered are handed to stop, since the answered ones already have
            // outcomes.
            batch = inBatch.values();
            stop(*report.error, i + 1);
            break;
        }
        // A note the answer did not mention was not registered.
        for (const NoteRef &n : std::as_const(batch)) {
            if (!inBatch.contains(n.chave))
                continue;
            const QString line
                = QStringLiteral("Chave: .....") + lastFour(n.chave) + QStringLiteral(": sem resposta da SEFAZ para o evento");
            report.lines << line;
            report.notes << NoteOutcome { n, false, line, {} };
        }
        // The queue and batch are emptied so the next recipient starts a fresh batch.
        events.clear();
        batch.clear();
    }
    return report;
}

} // namespace kesta::retrieval
