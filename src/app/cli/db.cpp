/*
 * Implements kesta-cli db with two subcommands. status prints the database location, the data
 * folder, the schema version with a hint when it is outdated, and the counts of notes and
 * recipients. upgrade opens the database, creating it if needed, and runs the schema conversion
 * from the version it finds, streaming progress lines to stdout. Any other first word is wrong
 * usage.
 */
#include "cli/commands.h"

#include "bootstrap.h"

#include "database/schema.h"
#include "database/upgrader.h"

#include "common/paths.h"

namespace kesta::cli {

namespace {

int status(Io &io)
{
    auto dm = app::openDataModuleUpgradingNew();
    if (!dm)
        return fail(io, dm.error().message);
    db::DmNota &m = *dm.value();
    const int version = m.VersaoDados();
    // A failed recipient count is not fatal: it is printed as 0 below.
    auto recipients = m.connection().scalar(QStringLiteral("SELECT COUNT(*) FROM EMITENTE_DESTINATARIO"));
    io.out << "Banco de dados: " << app::describeDatabase() << "\n";
    io.out << "Pasta de dados: " << paths::dataDir() << "\n";
    // Version 0 is shown as "(sem versão)". Any version below kCurrentVersion, 0 included, gets
    // the hint to run db upgrade.
    io.out << "Versão: " << (version == 0 ? QStringLiteral("(sem versão)") : QString::number(version));
    if (version < db::kCurrentVersion)
        io.out << " (desatualizada: execute kesta-cli db upgrade)";
    io.out << "\n";
    const Result<int> notes = m.CountNotas();
    if (!notes)
        return fail(io, notes.error().message);
    io.out << "Notas: " << *notes << "\n";
    io.out << "Destinatários: " << (recipients ? recipients->toLongLong() : 0) << "\n";
    return 0;
}

int upgrade(Io &io)
{
    // Open (and create, on first use) through the data module, then upgrade on a connection of its own.
    auto dm = app::openDataModule();
    if (!dm)
        return fail(io, dm.error().message);
    dm.value()->PodeExecutar(); // stamps an unversioned database as 1000
    // The upgrade runs on its own connection, opened from the same settings as the data module.
    auto up = db::Upgrader::connect(db::paramsFromSettings());
    if (!up)
        return fail(io, up.error().message);
    db::Upgrader &u = *up.value();
    const int found = u.readVersion();
    io.out << "Status da Conversão:\n" << u.databaseName() << "\n";
    // An empty conversion line means this version has nothing to run, and the command ends with
    // exit 0.
    const QString line = db::Upgrader::conversionLine(found);
    if (line.isEmpty()) {
        io.out << "Versão " << found << ": nada a atualizar.\n";
        return 0;
    }
    io.out << line << "\n";
    // Flushed before and during run, so each progress line shows up while long steps still
    // execute.
    io.out.flush();
    u.run(found, [&io](const QString &s) {
        io.out << s << "\n";
        io.out.flush();
    });
    if (u.errors().isEmpty()) {
        io.out << "As atualizações foram feitas com sucesso.\n";
        return 0;
    }
    auto file = u.writeErrorFile(paths::dataDir());
    // The message counts errors().size() / 4 failed commands, so eight error entries report 2.
    // When writing the error file fails, its error text is shown in place of the path.
    io.err << "kesta-cli: ERROS DURANTE A CONVERSÃO: " << u.errors().size() / 4 << " comando(s) falharam; veja "
           << (file ? file.value() : file.error().message) << "\n";
    return kFailed;
}

} // namespace

int runDb(const QStringList &args, Io &io)
{
    const QString sub = args.value(0);
    if (sub == QLatin1String("status"))
        return status(io);
    if (sub == QLatin1String("upgrade"))
        return upgrade(io);
    return usageError(io, QStringLiteral("uso: kesta-cli db status | kesta-cli db upgrade"));
}

} // namespace kesta::cli
