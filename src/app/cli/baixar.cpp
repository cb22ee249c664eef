/*
 * Implements the unattended download of new NF-e summaries. It opens the database, creating and
 * upgrading a new file, and refuses an older one. It then loads the main certificate serial from
 * the parameters and runs a SummaryRun over the recipients, optionally limited to one CPF/CNPJ.
 * LineObserver prints each log entry as it comes and collects the error lines. The exit code is 0
 * only when no entry ended with an error; otherwise one stderr line joins the collected errors.
 */
#include "cli/commands.h"

#include "bootstrap.h"

#include "common/cpfcnpj.h"
#include "common/terminaltext.h"
#include "companies/certificatecontext.h"
#include "companies/certificatestore.h"
#include "companies/passwordsource.h"
#include "retrieval/exchange.h"
#include "retrieval/httpstransport.h"
#include "retrieval/services.h"
#include "retrieval/summaryrun.h"

namespace kesta::cli {

namespace {

// Writes each log entry as it happens: a timer's log shows how far a run got.
class LineObserver : public retrieval::SummaryRunObserver
{
public:
    explicit LineObserver(Io &io) : m_io(io) {}
    void InsertMSG(const retrieval::RunLogEntry &e) override
    {
        // Line format: number | name | certificate | message. A `#` before the message marks an
        // error entry. Texts from outside pass through safeText.
        m_io.out << e.cpfcnpj << " | " << terminal::safeText(e.razaoSocial) << " | " << terminal::safeText(e.certificado) << " | "
                 << (e.erro ? QStringLiteral("#") : QString()) << oneLine(e.msg) << "\n";
        // The flush after each entry puts the line in the log at once, so a run stopped partway
        // still shows its last step.
        m_io.out.flush();
        if (e.erro)
            errors << e.cpfcnpj + QStringLiteral(": ") + oneLine(e.msg);
    }

    QStringList errors;

private:
    Io &m_io;
};

} // namespace

int runBaixar(const QStringList &args, Io &io)
{
    CpfCnpj only;
    for (int i = 0; i < args.size(); ++i) {
        // `--cnpj` takes the next word as its value. Without one, the word falls to the
        // unexpected-argument branch.
        if (args.at(i) == QLatin1String("--cnpj") && i + 1 < args.size()) {
            only = CpfCnpj::fromText(args.at(++i));
            // A value that parses to a null or all-zero number is a usage error, not an empty
            // filter.
            if (only.isNull() || only.isZero())
                return usageError(io, QStringLiteral("CPF/CNPJ inválido: ") + args.at(i));
        } else {
            return usageError(io, QStringLiteral("argumento inesperado: ") + args.at(i));
        }
    }
    auto dm = app::openDataModuleUpgradingNew();
    if (!dm)
        return fail(io, dm.error().message);
    if (!dm.value()->PodeExecutar())
        return fail(io, QStringLiteral("o banco de dados precisa ser atualizado: execute kesta-cli db upgrade"));
    // Nobody is at the terminal of a timer: passwords come from the keyring or the password file only.
    auto passwords = std::make_shared<companies::DefaultPasswordSource>();
    companies::CertificateContext certificates(std::make_shared<companies::FolderCertificateStore>(passwords));
    // The main certificate serial is the one stored in parameter CERT.
    certificates.setSerial(dm.value()->LeParametro(QStringLiteral("CERT")));

    retrieval::ServiceClient client(std::make_shared<retrieval::HttpsTransport>());
    client.setEnvironment(retrieval::configuredEnvironment());

    LineObserver observer(io);
    retrieval::SummaryRun run(*dm.value(), certificates, client, observer);
    run.setOnly(only);
    auto result = run.AtualizaTudo();
    if (!result)
        return fail(io, result.error().message);
    // Having no recipient at all is a failure, even though the run itself returned no error.
    if (result->noRecipients)
        return fail(io, QStringLiteral("Nenhum Destinatário encontrado"));
    io.out << terminal::safeText(result->statusText);
    if (result->lote > 0)
        io.out << " (lote " << result->lote << ")";
    io.out << "\n";
    // The test uses errorEntries from the result, while the message counts the lines the observer
    // collected.
    if (result->errorEntries == 0)
        return 0;
    // The reason on stderr too, one line, for whoever reads a timer's failure.
    return fail(io, QStringLiteral("%1 destinatário(s) com erro: %2").arg(observer.errors.size()).arg(observer.errors.join(QStringLiteral(" || "))));
}

} // namespace kesta::cli
