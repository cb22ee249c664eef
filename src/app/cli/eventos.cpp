/*
 * Lists the events received for one note, given by its access key, either as one JSON object per
 * line with --json or as aligned text columns. Every argument other than --json is collected as a
 * word, and exactly one must form a key whose check digit holds. The data module is then opened,
 * and the event store is read only when made() yields true. Otherwise the list stays empty.
 */
#include "cli/commands.h"

#include "bootstrap.h"

#include "browsing/notejson.h"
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
    bool json = false;
    QStringList words;
    for (const QString &a : args) {
        if (a == QLatin1String("--json"))
            json = true;
        else
            words << a;
    }
    // A word count other than one gives an empty key rather than an error here, so the check-digit
    // test below is the only gate.
    const QString key = words.size() == 1 ? accesskey::plain(words.first()) : QString();
    if (!accesskey::hasValidCheckDigit(key))
        return usageError(io, QStringLiteral("informe uma chave de acesso"));
    auto dm = app::openDataModuleUpgradingNew();
    if (!dm)
        return fail(io, dm.error().message);
    db::DfeEventStore store(dm.value()->connection());
    auto made = store.made();
    if (!made)
        return fail(io, made.error().fullText());
    QList<db::ReceivedEvent> events;
    // When made() yields false the store is never queried. The empty list then prints nothing in
    // JSON mode and the "Nenhum evento" line in text mode.
    if (*made) {
        auto read = store.eventsOf(key);
        if (!read)
            return fail(io, read.error().fullText());
        events = *read;
    }
    if (json) {
        // One object per event; no event, no line.
        using namespace browsing;
        for (const db::ReceivedEvent &e : events) {
            // xEvento, protocolo and arquivo become JSON null when empty, and autor becomes null
            // when isNull(). tpEvento is written as a string, while nSeqEvento and nsu are bare
            // numbers.
            io.out << "{\"chave\":" << jsonString(e.chave) << ",\"tpEvento\":" << jsonString(QString::number(e.tpEvento))
                   << ",\"descricao\":" << jsonString(db::DfeEventStore::describe(e.tpEvento))
                   << ",\"dhEvento\":" << jsonDateTime(e.dhEvento) << ",\"nSeqEvento\":" << e.nSeqEvento
                   << ",\"xEvento\":" << (e.xEvento.isEmpty() ? QStringLiteral("null") : jsonString(e.xEvento))
                   << ",\"protocolo\":" << (e.protocolo.isEmpty() ? QStringLiteral("null") : jsonString(e.protocolo))
                   << ",\"nsu\":" << e.nsu << ",\"destinatarioCpfCnpj\":" << jsonString(e.recipient.text())
                   << ",\"autorCpfCnpj\":" << (e.autor.isNull() ? QStringLiteral("null") : jsonString(e.autor.text()))
                   << ",\"arquivo\":" << (e.arquivo.isEmpty() ? QStringLiteral("null") : jsonString(e.arquivo)) << "}\n";
        }
        // JSON mode exits with 0 even for an empty list, printing nothing instead of the message
        // below.
        return 0;
    }
    if (events.isEmpty()) {
        io.out << "Nenhum evento recebido para a nota " << key << "\n";
        return 0;
    }
    for (const db::ReceivedEvent &e : events) {
        // leftJustified pads but never truncates, so a long description pushes the later columns
        // right. A missing protocol prints as "-", and the protocol and file name pass through
        // safeText.
        io.out << formats::dateTime(e.dhEvento).leftJustified(16) << "  " << e.tpEvento << "  "
               << db::DfeEventStore::describe(e.tpEvento).leftJustified(30) << "  seq " << e.nSeqEvento << "  prot "
               << (e.protocolo.isEmpty() ? QStringLiteral("-") : terminal::safeText(e.protocolo)) << "  NSU " << e.nsu << "  dest "
               << e.recipient.formatted()
               << (e.arquivo.isEmpty() ? QString() : QStringLiteral("  ") + terminal::safeText(e.arquivo)) << "\n";
    }
    return 0;
}

} // namespace kesta::cli
