/*
 * Downloads the full XML of manifested NF-e notes from the national distribution service, one
 * access key at a time. FullXmlRun goes through the notes and skips CPF recipients. For each other
 * note it selects the recipient's certificate, gives it to the client, finds the recipient's
 * state, and calls FullXmlDownload, which stores the XML and marks the note. FullXmlDownload keeps
 * the service's hourly limits in the DFe control table before each query. Helpers list the notes
 * still missing a stored file or the notes behind typed keys, and FullXmlReport turns the
 * collected lines into the text shown to the user.
 */
#include "retrieval/fullxml.h"

#include "retrieval/distribution.h"
#include "retrieval/distributionservice.h"
#include "retrieval/exchange.h"
#include "retrieval/services.h"

#include "companies/certificatecontext.h"
#include "companies/certificatesearch.h"

#include "database/dfecontrol.h"
#include "database/dmnota.h"
#include "database/signaturemarks.h"

#include "documents/xmlstore.h"

#include "common/accesskey.h"
#include "common/clock.h"
#include "common/cpfcnpj.h"
#include "common/formats.h"
#include "common/xmlstorepath.h"

#include <QFileInfo>

namespace kesta::retrieval {

namespace {

// One hour, both for the block after a 656 and for the window of single queries.
constexpr int kServiceHourSecs = 3600;

const QString kTitleLine = QStringLiteral("Possíveis motivos XML não baixado:");

QString cpfLine(CpfCnpj cpfcnpj)
{
    return QStringLiteral("- CPF: ") + cpfcnpj.formatted() + QStringLiteral(". Função não disponível para E-CPF");
}

QString certificateLine(CpfCnpj cpfcnpj)
{
    return QStringLiteral("- Certificado Digital do CPF/CNPJ ") + cpfcnpj.formatted() + QStringLiteral(" não encontrado");
}

// Puts the client's certificate back on every way out.
struct ClientCertificateBack
{
    ServiceClient &client;
    std::shared_ptr<const companies::LoadedCertificate> cert;
    // Runs on every way out of run, including the breaks, restoring the certificate the client had
    // before the first note.
    ~ClientCertificateBack() { client.setCertificate(cert); }
};

} // namespace

QString unknownUfText(CpfCnpj cpfcnpj)
{
    // Shown when no state could be found or typed, naming the command that stores it.
    return QStringLiteral("UF do destinatário não informada (kesta-cli destinatarios uf %1 UF)").arg(cpfcnpj.text());
}

Result<QString> recipientUf(db::DmNota &dm, CpfCnpj cpfcnpj, const QString &holderName, const QString &certificateUf,
                            NoteActionObserver &observer)
{
    db::DataSet &recipient = dm.cdsEMIT_DEST;
    recipient.close();
    recipient.setParam(QStringLiteral("CPFCNPJ"), db::sqlValue(cpfcnpj));
    if (const Status s = recipient.open(); !s)
        return s.error();
    // The stored state wins; only a blank or missing one goes on to the certificate and then the
    // user.
    QString uf = recipient.isEmpty() ? QString() : recipient.field(QStringLiteral("UF")).toString().trimmed();
    if (!uf.isEmpty())
        return uf;
    // The certificate's state is used only when ibgeCodeFromUf knows it (a non-zero code);
    // otherwise the user is asked.
    if (const QString fromCert = certificateUf.trimmed().toUpper(); ibgeCodeFromUf(fromCert) != 0) {
        uf = fromCert;
    } else {
        const std::optional<QString> typed = observer.InformaUF(cpfcnpj.formatted(), holderName);
        // A cancelled prompt is not an error: the empty state makes the run skip the download and
        // report unknownUfText.
        if (!typed)
            return QString();
        uf = typed->trimmed().toUpper();
    }
    // The state found is written back only when the recipient row exists, so the next note of the
    // same recipient reads it from the table.
    if (!uf.isEmpty() && !recipient.isEmpty()) {
        if (const Status s = recipient.edit(); !s)
            return s.error();
        (void)recipient.setField(QStringLiteral("UF"), uf);
        if (const Status s = recipient.post(); !s)
            return s.error();
    }
    return uf;
}

Result<int> FullXmlDownload::BaixaXmlManifestado(const QString &uf, const QString &cpfcnpjText, const QString &chave)
{
    m_message.clear();
    m_path.clear();
    // An unknown state gives code 0, which is sent to the service as "-1".
    const int code = ibgeCodeFromUf(uf.trimmed());
    const CpfCnpj party = CpfCnpj::read(cpfcnpjText);

    // The service blocks a CNPJ for an hour after a 656; asking inside that hour starts it again.
    db::DfeControlStore control(m_dm.connection());
    if (const Status s = control.ensure(); !s)
        return s.error();
    // Example: a 656 at 10:00 keeps every query for that CNPJ waiting until 11:00; asking at 10:30
    // returns 0 with the retry time in message().
    if (auto state = control.load(party);
        state && state->last656.isValid() && Clock::instance().now() < state->last656.addSecs(kServiceHourSecs)) {
        m_message = QStringLiteral("Consulta adiada até %1: o serviço de distribuição bloqueou o CNPJ por consumo indevido (656).")
                        .arg(formats::dateTime(state->last656.addSecs(kServiceHourSecs)));
        return 0;
    }

    // Queries by key share the service's 20 single queries an hour with the download run's NSU
    // queries; the 21st would block the CNPJ, downloads included, for an hour. Counted before it goes
    // out, as the run counts its own.
    const QDateTime now = Clock::instance().now();
    auto used = control.singleQueriesInHour(party, now);
    if (!used)
        return used.error();
    // When the hour's count is already at kSingleQueriesPerHour, it returns 0 with the first free
    // slot, or the current time when no slot is valid. The query is recorded before it is sent, so
    // a send that fails still counts.
    if (*used >= db::DfeControlStore::kSingleQueriesPerHour) {
        auto slot = control.nextSingleQuerySlot(party, now);
        if (!slot)
            return slot.error();
        m_message = QStringLiteral("Limite de %1 consultas por hora do serviço de distribuição atingido; tente a partir de %2.")
                        .arg(db::DfeControlStore::kSingleQueriesPerHour)
                        .arg(formats::dateTime(slot->isValid() ? *slot : now));
        return 0;
    }
    if (const Status s = control.recordSingleQuery(party, now); !s)
        return s.error();

    DistributionService service(m_client);
    service.setRaiseErrors(m_raise);
    const Result<bool> asked
        = service.DistribuicaoDFePorChaveNFe(code == 0 ? QStringLiteral("-1") : QString::number(code), cpfcnpjText, chave);
    const auto &answer = service.answer();
    // The 656 is recorded before the send's own result is checked, so the block is saved even when
    // the call comes back as an error.
    if (answer && answer->cStat == 656)
        (void)control.mark656(party, Clock::instance().now(), answer->xMotivo);
    if (!asked)
        return asked.error();
    m_message = service.message();
    // A handled failure or a missing answer returns 0, with the service's message kept.
    if (!*asked || !answer)
        return 0;
    // Decided on the status code and the kind of document, not on the reason's text.
    if (answer->cStat != 138) {
        return 0;
    }
    // Only a full procNFe document counts; when the answer holds only a summary, the message says
    // so.
    const DistributedDocument *full = nullptr;
    for (const DistributedDocument &d : answer->documents) {
        if (d.kind == DocumentKind::ProcNFe) {
            full = &d;
            break;
        }
    }
    if (!full) {
        m_message = QStringLiteral("O serviço entregou apenas o resumo da NF-e.");
        return 0;
    }
    // A document for another key is refused, not stored; its key is cut to 44 characters in the
    // message.
    if (full->chave != chave) {
        m_message = QStringLiteral("O serviço entregou outra NF-e (%1).").arg(full->chave.left(44));
        return 0;
    }
    // A storage failure is reported as 0 with its text, not as an error, so the run goes on to the
    // next note.
    auto stored = documents::storeNoteXml(full->xNome, full->cnpjCpf, chave, full->xml);
    if (!stored) {
        m_message = stored.error().message;
        return 0;
    }
    m_path = *stored;
    return 1;
}

QString FullXmlReport::messageText() const
{
    QStringList out;
    // The title and the hints go in front only when some note failed; with no lines at all the
    // text is empty, even when a problem was recorded.
    if (!lastProblem.isEmpty()) {
        out << kTitleLine << QStringLiteral(" -Talvez a NF-e ainda não tenha sido manifestado.")
            << QStringLiteral("    Tente: [Funções NF-e > Manifestar NF-e Selecionada]")
            << QStringLiteral(" -Fora do prazo de manifestação estabelecido.") << QString();
    }
    out << lines;
    return lines.isEmpty() ? QString() : out.join(QLatin1Char('\n'));
}

FullXmlRun::FullXmlRun(db::DmNota &dm, companies::CertificateContext &certificates, ServiceClient &client, NoteActionObserver &observer)
    : m_dm(dm)
    , m_certificates(certificates)
    , m_client(client)
    , m_observer(observer)
{
}

Status markDownloaded(db::DmNota &dm, const NoteRef &note)
{
    // Opens the note by recipient and key; no matching row counts as success, with nothing marked.
    db::DataSet &nota = dm.cdsNota;
    nota.setParam(QStringLiteral("CPFCNPJ_CLIENTE"), db::sqlValue(note.cpfcnpjCliente));
    nota.setParam(QStringLiteral("CHAVE"), note.chave);
    if (const Status s = nota.open(); !s)
        return s;
    if (nota.isEmpty())
        return {};
    if (const Status s = nota.edit(); !s)
        return s;
    (void)nota.setField(QStringLiteral("DOWNLOAD_XML"), QStringLiteral("M"));
    (void)nota.setField(QStringLiteral("DATA_IMPORTACAO_XML"), Clock::instance().today());
    if (const Status s = nota.post(); !s)
        return s;
    // The authority's copy replaced whatever file was there: a mark the import left on the note's
    // signature no longer describes the stored XML.
    db::SignatureMarkStore marks(dm.connection());
    // The mark table may not exist, in which case there is nothing to clear.
    const Result<bool> made = marks.made();
    if (!made)
        return made.error();
    return *made ? marks.clear(note.cpfcnpjCliente, note.chave) : Status();
}

FullXmlReport FullXmlRun::run(const QList<NoteRef> &notes)
{
    FullXmlReport report;
    if (notes.isEmpty())
        return report;
    // Two captions, the second replacing the first, before any certificate is selected.
    m_observer.setCaption(QStringLiteral("Aguarde.."));
    m_observer.setCaption(QStringLiteral("Conectando à SEFAZ\nAguarde.."));

    // Binds the serial of the certificate selected when the run starts; each note below selects
    // its recipient's certificate on the same context.
    companies::ScopedCertificate keepPrevious(m_certificates, m_certificates.serial());
    ClientCertificateBack putBack { m_client, m_client.certificate() };

    // Compares against all lines joined, so a line already contained in the report's text is not
    // added again; this is how the same CPF or certificate problem appears once.
    const auto addOnce = [&report](const QString &line) {
        if (!report.lines.join(QLatin1Char('\n')).contains(line))
            report.lines << line;
    };

    FullXmlDownload download(m_dm, m_client);
    int n = 0;
    for (const NoteRef &note : notes) {
        ++n;
        // Each note is recorded through finish() as it ends. A note that stops the run with an
        // error is not recorded, except when marking it fails after a successful download.
        NoteOutcome outcome { note, false, {}, {} };
        const auto finish = [&] { report.notes << outcome; };
        // CPF recipients are not sent to the service: they get the CPF line and count as the last
        // problem.
        if (note.cpfcnpjCliente.isCpf()) {
            outcome.text = cpfLine(note.cpfcnpjCliente);
            addOnce(outcome.text);
            report.lastProblem = outcome.text;
            finish();
            continue;
        }
        // A failed selection and a certificate that was not found give the same line; only the
        // failure adds its text as detail.
        Result<bool> selected = companies::SelecionaCertificadoByCpfCnpj(m_certificates, m_dm, note.cpfcnpjCliente);
        if (!selected || !*selected) {
            outcome.text = certificateLine(note.cpfcnpjCliente);
            if (!selected)
                outcome.detail = selected.error().message;
            addOnce(outcome.text);
            report.lastProblem = outcome.text;
            finish();
            continue;
        }
        const auto cert = m_certificates.current();
        m_client.setCertificate(cert);
        const QString holder = cert ? cert->info().holderName : QString();
        m_observer.setCaption(QStringLiteral("Baixando XML %1 de %2\n%3\nAguarde..").arg(n).arg(notes.size()).arg(holder));

        auto uf = recipientUf(m_dm, note.cpfcnpjCliente, holder, cert ? companies::GetUFCert(cert->info().subject) : QString(), m_observer);
        // Database and unhandled service errors stop the run: the error goes in report.error and
        // the remaining notes are not tried.
        if (!uf) {
            report.error = uf.error();
            break;
        }
        int got = 0;
        if (!uf->isEmpty()) {
            auto r = download.BaixaXmlManifestado(*uf, note.cpfcnpjCliente.text(), note.chave);
            if (!r) {
                report.error = r.error();
                break;
            }
            got = *r;
            outcome.detail = download.message();
        } else {
            outcome.detail = unknownUfText(note.cpfcnpjCliente);
        }
        // Only a result of 1 marks the note; 0 is reported as a note that could not be downloaded,
        // with the download's message as detail.
        if (got == 1) {
            outcome.ok = true;
            outcome.text = QStringLiteral("Item %1. XML baixado com sucesso").arg(n);
            report.lines << outcome.text;
            if (const Status s = markDownloaded(m_dm, note); !s) {
                report.error = s.error();
                finish();
                break;
            }
            finish();
            continue;
        }
        outcome.text = QStringLiteral("Item %1. Não foi possivel baixar XML").arg(n);
        report.lines << outcome.text;
        report.lastProblem = outcome.text;
        finish();
    }
    return report;
}

Result<QList<NoteRef>> pendingFullXml(db::DmNota &dm)
{
    // Active recipients' notes with a manifestation type from 1 to 4, grouped by recipient. Rows
    // are taken in the order CPFCNPJ_CLIENTE descending, then key.
    auto rows = dm.connection().query(QStringLiteral("SELECT N.CPFCNPJ_CLIENTE, N.CHAVE, N.RAZAO_SOCIAL, N.CPFCNPJ FROM NOTA N "
                                                     "INNER JOIN EMITENTE_DESTINATARIO E ON (E.CPFCNPJ = N.CPFCNPJ_CLIENTE) "
                                                     "WHERE E.ATIVO = 'S' AND N.TIPO_MANIFESTACAO BETWEEN 1 AND 4 "
                                                     "ORDER BY N.CPFCNPJ_CLIENTE DESC, N.CHAVE"));
    if (!rows)
        return rows.error();
    QList<NoteRef> out;
    for (const db::Values &v : rows->rows) {
        const QString key = v[1].toString().trimmed();
        const QString issuer = v[3].toString();
        // Notes whose XML file already exists at their store path are left out; an empty path
        // keeps the note in the list.
        const QString path = xmlstore::formataDirFileNFE(v[2].toString(), issuer, key, false);
        if (!path.isEmpty() && QFileInfo::exists(path))
            continue;
        out.append({ CpfCnpj::fromStored(v[0].toString()), key });
    }
    return out;
}

Result<QList<NoteRef>> notesOfKeys(db::DmNota &dm, const QStringList &keys, QStringList *missing)
{
    QList<NoteRef> out;
    for (const QString &typed : keys) {
        // Keys are reduced with accesskey::plain before the query, but the missing list gets the
        // text as typed.
        const QString key = accesskey::plain(typed);
        auto rows = dm.connection().query(QStringLiteral("SELECT CPFCNPJ_CLIENTE FROM NOTA WHERE CHAVE = ? ORDER BY CPFCNPJ_CLIENTE DESC"),
                                          { key });
        if (!rows)
            return rows.error();
        // A key with no note or one that is not an access key goes to missing, when given, and is
        // otherwise skipped.
        if (rows->isEmpty() || !xmlstore::isAccessKey(key)) {
            if (missing)
                missing->append(typed);
            continue;
        }
        // A key held by several recipients gives one note for each of them.
        for (const db::Values &v : rows->rows)
            out.append({ CpfCnpj::fromStored(v[0].toString()), key });
    }
    return out;
}

} // namespace kesta::retrieval
