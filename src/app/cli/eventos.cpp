#include "cli/commands.h"

#include "bootstrap.h"

#include "common/accesskey.h"
#include "common/cpfcnpj.h"
#include "common/formats.h"
#include "common/terminaltext.h"
#include "common/xmlstorepath.h"
#include "database/dfeevents.h"
#include "database/dmnota.h"

namespace kesta::cli {

int runEventos(const QStringList &args, Io &io)
{
    const QString key = args.size() == 1 ? accesskey::plain(args.first()) : QString();
    if (!accesskey::hasValidCheckDigit(key)) {
        io.err << "kesta-cli eventos: informe a chave de acesso da nota (44 caracteres, dígito verificador correto) (veja kesta-cli --help)\n";
        return 2;
    }
    auto dm = app::openDataModuleUpgradingNew();
    if (!dm)
        return fail(io, dm.error().message);
    db::DfeEventStore store(dm.value()->connection());
    auto made = store.made();
    if (!made)
        return fail(io, made.error().fullText());
    QList<db::ReceivedEvent> events;
    if (*made) {
        auto read = store.eventsOf(key);
        if (!read)
            return fail(io, read.error().fullText());
        events = *read;
    }
    if (events.isEmpty()) {
        io.out << "Nenhum evento recebido para a nota " << key << "\n";
        return 0;
    }
    for (const db::ReceivedEvent &e : events) {
        io.out << formats::dateTime(e.dhEvento).leftJustified(16) << "  " << e.tpEvento << "  "
               << db::DfeEventStore::describe(e.tpEvento).leftJustified(30) << "  seq " << e.nSeqEvento << "  prot "
               << (e.protocolo.isEmpty() ? QStringLiteral("-") : terminal::safeText(e.protocolo)) << "  NSU " << e.nsu << "  dest "
               << e.recipient.formatted()
               << (e.arquivo.isEmpty() ? QString() : QStringLiteral("  ") + terminal::safeText(e.arquivo)) << "\n";
    }
    return 0;
}

} // namespace kesta::cli
