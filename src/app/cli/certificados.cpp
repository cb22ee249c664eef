/*
 * Implements the certificados subcommands over the certificate folder: list, import a PKCS#12
 * file, remove, test-load, and show or choose the main certificate stored in parameter CERT.
 * Importing, removing and testing build the store with passwordSource(), which can ask in the
 * terminal. Listing gives the store no password source, and principal gives it a
 * DefaultPasswordSource with no prompt. runCertificados dispatches on the first word together with
 * the exact word count.
 */
#include "cli/commands.h"
#include "cli/prompt.h"

#include "common/clock.h"
#include "common/cpfcnpj.h"
#include "common/formats.h"
#include "common/paths.h"
#include "companies/certificatecontext.h"
#include "companies/certificatesearch.h"
#include "companies/certificatestore.h"

#include "bootstrap.h"
#include "common/terminaltext.h"

#include <QFileInfo>


namespace kesta::cli {

namespace {

using namespace kesta::companies;

std::shared_ptr<DefaultPasswordSource> passwordSource(Io &io)
{
    // The callback captures io by reference, so the returned source must not be used after io is
    // gone.
    return std::make_shared<DefaultPasswordSource>([&io](const PasswordRequest &r) { return askPassword(io, r); });
}

QString ownerNumber(const CertificateInfo &info)
{
    // A certificate with no CPF/CNPJ shows "-" in that column.
    return info.cpfCnpj.isEmpty() ? QStringLiteral("-") : cpfcnpj::formatted(info.cpfCnpj);
}

int listar(Io &io)
{
    // Listing passes no password source.
    FolderCertificateStore store(nullptr);
    auto certs = store.list();
    if (!certs)
        return fail(io, certs.error().message);
    // An empty folder is not an error: the command names the folder and returns 0.
    if (certs->isEmpty()) {
        io.out << "Nenhum certificado digital instalado (" << store.folder() << ").\n";
        return 0;
    }
    // The current time is read once, so every row is judged expired or valid against the same
    // instant.
    const QDateTime now = Clock::instance().now();
    // A negative field width in QString::arg pads on the right, so the header and each row share
    // the column widths 20, 40, 18, 2, 10 and 8. Longer texts are not cut, so they push the
    // following columns right.
    io.out << QStringLiteral("%1  %2  %3  %4  %5  %6  %7\n")
                  .arg(QStringLiteral("Série"), -20)
                  .arg(QStringLiteral("Titular"), -40)
                  .arg(QStringLiteral("CPF/CNPJ"), -18)
                  .arg(QStringLiteral("UF"), -2)
                  .arg(QStringLiteral("Validade"), -10)
                  .arg(QStringLiteral("Situação"), -8)
                  .arg(QStringLiteral("Tipo"));
    for (const CertificateInfo &c : *certs) {
        // A1: a PKCS#12 file of the folder; A3: on a token, "ausente" while the token is out.
        const QString kind = (c.kind.isEmpty() ? QStringLiteral("A1") : c.kind) + (c.absent ? QStringLiteral(" (token ausente)") : QString());
        io.out << QStringLiteral("%1  %2  %3  %4  %5  %6  %7\n")
                      .arg(terminal::safeText(c.serial), -20)
                      .arg(terminal::safeText(c.holderName.isEmpty() ? c.subject : c.holderName), -40)
                      .arg(ownerNumber(c), -18)
                      .arg(c.uf.isEmpty() ? QStringLiteral("-") : c.uf, -2)
                      .arg(formats::date(c.notAfter.date()), -10)
                      .arg(isExpired(c, now) ? QStringLiteral("vencido") : QStringLiteral("válido"), -8)
                      .arg(kind);
    }
    return 0;
}

int importar(const QString &file, Io &io)
{
    // The file is checked before the data folder is created, so a mistyped path leaves nothing
    // behind.
    if (!QFileInfo(file).isFile())
        return fail(io, QStringLiteral("arquivo não encontrado: ") + file);
    if (Status st = paths::ensureDataDir(); !st)
        return fail(io, st.error().message);
    auto passwords = passwordSource(io);
    FolderCertificateStore store(passwords);
    auto info = store.importPkcs12Asking(file);
    if (!info)
        return fail(io, info.error().message);
    io.out << "Certificado importado: " << terminal::safeText(info->serial) << "  " << terminal::safeText(info->holderName) << "  "
           << ownerNumber(*info) << "  válido até " << formats::date(info->notAfter.date()) << "\n";
    // An expired certificate is still installed; the command only warns.
    if (isExpired(*info, Clock::instance().now()))
        io.out << "Atenção: este certificado está vencido.\n";
    // Without a keyring the password is not kept between sessions, so the note tells where else it
    // can come from.
    if (!passwords->usesKeyring())
        io.out << "Sem chaveiro do sistema: a senha será pedida uma vez por sessão, ou lida do arquivo de senhas "
                  "(certificates/password_file).\n";
    return 0;
}

int remover(const QString &serial, Io &io)
{
    auto passwords = passwordSource(io);
    FolderCertificateStore store(passwords);
    if (Status st = store.remove(serial); !st)
        return fail(io, st.error().message);
    // The printed serial is the normalized form of what was typed.
    io.out << "Certificado removido: " << normalizedSerial(serial) << "\n";
    return 0;
}

// Loads a certificate as a use would, asking in the terminal for what nothing kept answers (a
// token's PIN typed here is tried even when the token says few tries remain: the person sees that).
int testar(const QString &serial, Io &io)
{
    FolderCertificateStore store(passwordSource(io));
    auto loaded = store.load(serial);
    if (!loaded)
        return fail(io, loaded.error().message);
    const CertificateInfo &c = (*loaded)->info();
    io.out << "Certificado pronto para uso: " << c.serial << "  " << (c.holderName.isEmpty() ? c.subject : c.holderName) << "  "
           << ownerNumber(c) << "  " << (c.kind.isEmpty() ? QStringLiteral("A1") : c.kind) << "\n";
    return 0;
}

// The main certificate (`PARAMETROS` "CERT"): shown, or chosen with the certificate dialog's rules
// (the certificate loads, its subject names a CPF/CNPJ). Nobody is asked anything: the password
// comes from the keyring or the password file.
int principal(const QString &serial, Io &io)
{
    auto dm = app::openDataModuleUpgradingNew();
    if (!dm)
        return fail(io, dm.error().message);
    if (!dm.value()->PodeExecutar())
        return fail(io, QStringLiteral("o banco de dados precisa ser atualizado: execute kesta-cli db upgrade"));
    auto store = std::make_shared<FolderCertificateStore>(std::make_shared<DefaultPasswordSource>());
    CertificateContext context(store);
    // describe() finds the chosen serial among the installed certificates by comparing each serial
    // with normalizedSerial(chosen). When the listing fails or nothing matches, it still prints
    // the serial, marked as not installed.
    const auto describe = [&io, &store](const QString &chosen) {
        auto certs = store->list();
        if (certs) {
            for (const CertificateInfo &c : *certs) {
                if (c.serial == normalizedSerial(chosen)) {
                    io.out << "Certificado principal: " << terminal::safeText(c.serial) << "  " << terminal::safeText(c.holderName) << "  "
                           << ownerNumber(c) << "  válido até " << formats::date(c.notAfter.date()) << "\n";
                    if (isExpired(c, Clock::instance().now()))
                        io.out << "Atenção: este certificado está vencido.\n";
                    return;
                }
            }
        }
        io.out << "Certificado principal: " << terminal::safeText(chosen) << " (não está entre os certificados instalados)\n";
    };
    // Without a SERIE only the stored choice is shown; kNone means parameter CERT names no
    // certificate.
    if (serial.isEmpty()) {
        context.setSerial(dm.value()->LeParametro(QStringLiteral("CERT")));
        if (context.serial() == CertificateContext::kNone) {
            io.out << "Nenhum certificado principal escolhido (kesta-cli certificados principal SERIE).\n";
            return 0;
        }
        describe(context.serial());
        return 0;
    }
    // The result carries three outcomes. An error means the certificate did not load. False means
    // it loaded but names no CPF/CNPJ. True means it may become the main certificate.
    auto confirmed = confirmaCertificado(context, serial);
    if (!confirmed)
        return fail(io, confirmed.error().message);
    if (!*confirmed)
        return fail(io, QStringLiteral("o certificado %1 não tem CPF/CNPJ: não pode ser o principal").arg(context.serial()));
    // The choice is written to the database only after it was confirmed.
    if (Status st = gravaCertificadoPrincipal(context, *dm.value()); !st)
        return fail(io, st.error().message);
    describe(context.serial());
    return 0;
}

} // namespace

int runCertificados(const QStringList &args, Io &io)
{
    // With no words, value(0) is empty and matches nothing, so the usage line is printed. Each
    // branch also demands its exact word count, so a missing or extra SERIE or ARQUIVO ends in the
    // same usage line.
    const QString sub = args.value(0);
    if (sub == QLatin1String("listar") && args.size() == 1)
        return listar(io);
    if (sub == QLatin1String("importar") && args.size() == 2)
        return importar(args.at(1), io);
    if (sub == QLatin1String("remover") && args.size() == 2)
        return remover(args.at(1), io);
    // principal accepts one or two words. With one, value(1) is empty and principal() only shows
    // the current choice.
    if (sub == QLatin1String("principal") && args.size() <= 2)
        return principal(args.value(1), io);
    if (sub == QLatin1String("testar") && args.size() == 2)
        return testar(args.at(1), io);
    return usageError(io, QStringLiteral("uso: kesta-cli certificados listar | importar ARQUIVO | remover SERIE | principal [SERIE] | testar SERIE"));
}

} // namespace kesta::cli
