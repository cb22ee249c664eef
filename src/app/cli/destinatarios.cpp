/*
 * Implements kesta-cli destinatarios, which manages the recipients table. listar prints each
 * recipient in fixed-width columns, and procurar registers recipients found in the installed
 * certificates. ativar, inativar and uf change one recipient, and ciencia-automatica shows or sets
 * its automatic Ciência da Emissão flag. runDestinatarios first checks the word count of each
 * subcommand and validates the CPF/CNPJ. It then opens the database, stops when it needs an
 * upgrade, and hands the open data module to the subcommand.
 */
#include "cli/commands.h"

#include "bootstrap.h"

#include "common/clock.h"
#include "common/cpfcnpj.h"
#include "common/formats.h"
#include "common/terminaltext.h"
#include "companies/certificatesearch.h"
#include "companies/certificatestore.h"
#include "companies/passwordsource.h"
#include "database/dfecontrol.h"
#include "database/dmnota.h"

namespace kesta::cli {

namespace {

using namespace kesta::companies;

const char kUsage[] = "uso: kesta-cli destinatarios listar | procurar | ativar CPF_CNPJ | inativar CPF_CNPJ | uf CPF_CNPJ UF"
                      " | ciencia-automatica CPF_CNPJ [sim|nao]";

int listar(db::DmNota &dm, Io &io)
{
    auto rows = listaDestinatarios(dm);
    if (!rows)
        return fail(io, rows.error().message);
    if (rows->isEmpty()) {
        io.out << "Nenhum Destinatário cadastrado (kesta-cli destinatarios procurar inclui os certificados instalados).\n";
        return 0;
    }
    // A negative width in QString::arg left-aligns the text. Qtd. Notas uses 10 and is
    // right-aligned, so the counts line up.
    io.out << QStringLiteral("%1  %2  %3  %4  %5  %6  %7  %8\n")
                  .arg(QStringLiteral("Cpf/Cnpj"), -18)
                  .arg(QStringLiteral("Destinatário"), -40)
                  .arg(QStringLiteral("Dt. Validade"), -12)
                  .arg(QStringLiteral("Ativo"), -5)
                  .arg(QStringLiteral("UF"), -2)
                  .arg(QStringLiteral("Tipo"), -4)
                  .arg(QStringLiteral("Qtd. Notas"), 10)
                  .arg(QStringLiteral("Certificado"));
    for (const RecipientRow &r : *rows) {
        io.out << QStringLiteral("%1  %2  %3  %4  %5  %6  %7  %8\n")
                      .arg(r.cpfCnpj.formatted(), -18)
                      .arg(terminal::safeText(r.nome), -40)
                      .arg(r.validade.isValid() ? formats::date(r.validade) : QString(), -12)
                      .arg(r.ativo, -5)
                      .arg(r.uf.isEmpty() ? QStringLiteral("-") : r.uf, -2)
                      .arg(r.tipo.isEmpty() ? QStringLiteral("-") : r.tipo, -4)
                      .arg(r.qtdNotas, 10)
                      .arg(terminal::safeText(r.serieCert));
    }
    return 0;
}

int procurar(db::DmNota &dm, Io &io)
{
    // Listing the store needs no password.
    FolderCertificateStore store(std::make_shared<DefaultPasswordSource>());
    auto included = ProcuraCertificados(store, dm);
    if (!included)
        return fail(io, included.error().message);
    io.out << procuraCertificadosStatus(*included) << "\n";
    return 0;
}

Result<CpfCnpj> recipientNumber(const QString &typed)
{
    const CpfCnpj n = CpfCnpj::fromText(typed);
    // An unreadable number and a zero number are both refused.
    if (n.isNull() || n.isZero())
        return makeError(QStringLiteral("recipient.number"), QStringLiteral("CPF/CNPJ inválido: %1").arg(typed));
    return n;
}

// Automatic Ciência da Emissão of the recipient's new summaries: shown, or set.
int cienciaAutomatica(db::DmNota &dm, CpfCnpj number, const QString &value, Io &io)
{
    db::DfeControlStore control(dm.connection());
    // A failure to ensure the control store stops the command before the recipient is looked up.
    if (const Status st = control.ensure(); !st)
        return fail(io, st.error().message);
    auto known = dm.connection().scalar(QStringLiteral("SELECT COUNT(*) FROM EMITENTE_DESTINATARIO WHERE CPFCNPJ = ?"), {db::sqlValue(number)});
    if (!known)
        return fail(io, known.error().message);
    // Only a registered recipient can carry the flag; an unknown number fails with exit 1, not as
    // wrong usage.
    if (known->toInt() == 0)
        return fail(io, QStringLiteral("Destinatário não cadastrado: %1").arg(number.formatted()));
    if (!value.isEmpty()) {
        // Lowercased first, so "SIM", "Nao" and "NÃO" are all accepted.
        const QString v = value.toLower();
        if (v != QLatin1String("sim") && v != QLatin1String("nao") && v != QStringLiteral("não")) {
            return usageError(io, QString::fromUtf8(kUsage));
        }
        // For a CPF, turning the flag on is refused but turning it off is allowed.
        if (v == QLatin1String("sim") && number.isCpf())
            return fail(io, QStringLiteral("CPF: %1. Função não disponível para E-CPF").arg(number.formatted()));
        if (const Status st = control.setAutoCiencia(number, v == QLatin1String("sim"), Clock::instance().now()); !st)
            return fail(io, st.error().message);
    }
    // The flag is read back after any write, so the line printed shows what the store holds.
    auto on = control.autoCiencia(number);
    if (!on)
        return fail(io, on.error().message);
    io.out << "Destinatário " << number.formatted() << ": Ciência da Emissão automática: " << (*on ? "sim" : "não") << "\n";
    return 0;
}

} // namespace

int runDestinatarios(const QStringList &args, Io &io)
{
    const QString sub = args.value(0);
    // Each subcommand has an exact word count: listar and procurar stand alone, and
    // ativar/inativar take a number. uf takes a number and a state, and ciencia-automatica a
    // number with an optional sim/nao. Anything else, such as "uf 123" without a state, prints the
    // usage.
    const bool known = (args.size() == 1 && (sub == QLatin1String("listar") || sub == QLatin1String("procurar")))
        || (args.size() == 2 && (sub == QLatin1String("ativar") || sub == QLatin1String("inativar")))
        || (args.size() == 3 && sub == QLatin1String("uf"))
        || ((args.size() == 2 || args.size() == 3) && sub == QLatin1String("ciencia-automatica"));
    if (!known) {
        return usageError(io, QString::fromUtf8(kUsage));
    }
    std::optional<CpfCnpj> number;
    // The number is checked before the database is opened, so a bad CPF/CNPJ fails without
    // touching it.
    if (args.size() > 1) {
        auto n = recipientNumber(args.at(1));
        if (!n)
            return fail(io, n.error().message);
        number = *n;
    }
    auto dm = app::openDataModuleUpgradingNew();
    if (!dm)
        return fail(io, dm.error().message);
    // An outdated database blocks every subcommand, listar and procurar included.
    if (!dm.value()->PodeExecutar())
        return fail(io, QStringLiteral("o banco de dados precisa ser atualizado: execute kesta-cli db upgrade"));
    db::DmNota &m = *dm.value();
    if (sub == QLatin1String("listar"))
        return listar(m, io);
    if (sub == QLatin1String("procurar"))
        return procurar(m, io);
    if (sub == QLatin1String("ciencia-automatica"))
        return cienciaAutomatica(m, *number, args.value(2), io);

    std::optional<bool> ativo;
    std::optional<QString> uf;
    // Exactly one of uf or ativo is set, and alteraDestinatario receives the other as empty.
    if (sub == QLatin1String("uf"))
        uf = args.at(2);
    else
        ativo = sub == QLatin1String("ativar");
    if (Status st = alteraDestinatario(m, *number, ativo, uf); !st)
        return fail(io, st.error().message);
    io.out << "Destinatário " << number->formatted() << ": ";
    if (uf)
        io.out << "UF " << uf->trimmed().toUpper() << "\n";
    else
        io.out << (*ativo ? "ativo (baixa notas)\n" : "inativo (ignorado no download de notas)\n");
    return 0;
}

} // namespace kesta::cli
