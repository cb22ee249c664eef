/*
 * Implements the consultar command. It checks a typed access key and picks a certificate, either
 * from --certificado or from the database's CERT parameter. The certificate is loaded through a
 * folder store whose passwords are asked for on the terminal. A status query then goes over HTTPS
 * to the configured environment. On success the query's reason text is printed on stdout. A failed
 * exchange and a negative answer both end with exit code 1 and one line on stderr.
 */
#include "cli/commands.h"
#include "cli/prompt.h"

#include "bootstrap.h"

#include "common/terminaltext.h"
#include "companies/certificatecontext.h"
#include "companies/certificatestore.h"
#include "companies/passwordsource.h"
#include "retrieval/accesskey.h"
#include "retrieval/exchange.h"
#include "retrieval/httpstransport.h"
#include "retrieval/services.h"
#include "retrieval/statusquery.h"

namespace kesta::cli {

using namespace kesta::companies;

int runConsultar(const QStringList &args, Io &io)
{
    QString serial;
    QStringList words;
    // --certificado takes the next word as its serial, and the dispatcher has already checked that
    // the option has a value, so ++i stays in range. Every other word is part of the key.
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--certificado"))
            serial = args.at(++i);
        else
            words.append(args.at(i));
    }
    // Validation works on the words joined with single spaces, so "3524 0511 ..." typed as several
    // words is one key.
    if (words.isEmpty())
        return usageError(io, QStringLiteral("informe a chave de acesso da nota"));
    // The key may come split in groups ("3524 0511 ..."): its digits are what counts.
    const QString typed = words.join(QLatin1Char(' '));
    if (const Result<QString> key = retrieval::validateAccessKey(typed); !key)
        return fail(io, key.error().message);

    // The database is opened only without --certificado, to read the main certificate chosen
    // before; failing to open it stops the command.
    if (serial.isEmpty()) {
        auto dm = app::openDataModuleUpgradingNew();
        if (!dm)
            return fail(io, dm.error().message);
        serial = dm.value()->LeParametro(QStringLiteral("CERT"));
    }
    auto passwords = std::make_shared<DefaultPasswordSource>([&io](const PasswordRequest &r) { return askPassword(io, r); });
    CertificateContext context(std::make_shared<FolderCertificateStore>(passwords));
    context.setSerial(serial);
    // The check reads serial() after setSerial, so the context's own reading of the given serial
    // decides whether a certificate was chosen.
    if (context.serial() == CertificateContext::kNone)
        return fail(io, QStringLiteral("Nenhum certificado principal escolhido: escolha um com kesta-cli certificados principal SERIE, no programa, ou use --certificado SERIE."));
    auto certificate = context.load();
    if (!certificate)
        return fail(io, certificate.error().message);

    retrieval::ServiceClient client(std::make_shared<retrieval::HttpsTransport>());
    client.setEnvironment(retrieval::configuredEnvironment());
    client.setCertificate(*certificate);
    retrieval::LogHook hook;
    hook.error = [](const QString &, bool) { return true; }; // reported below, once
    client.setLogHook(hook);

    retrieval::StatusQuery query(client);
    // The typed text, spaces included, goes to execute. An error result carries its own message,
    // while a false result takes its text from failureMessage.
    const Result<bool> done = query.execute(typed);
    if (!done)
        return fail(io, done.error().message);
    if (!*done)
        return fail(io, query.failureMessage());
    io.out << terminal::safeText(query.xMotivo()) << "\n";
    return 0;
}

} // namespace kesta::cli
