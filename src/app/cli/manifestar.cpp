/*
 * Implements two network commands on stored notes. manifestar sends a manifestation event for each
 * typed access key. baixar-xml fetches the full XML of notes given by key, or of those
 * pendingFullXml returns when --pendentes is given. Both follow the same order: validate all
 * arguments before touching the database, open the data module and require PodeExecutar, resolve
 * keys to NoteRef values, then build a certificate context and an HTTPS service client before
 * running Manifestation or FullXmlRun. Each prints one line per note and exits with 0 only when
 * every typed key was found and every note succeeded.
 */
#include "cli/commands.h"

#include "bootstrap.h"

#include "common/terminaltext.h"
#include "companies/certificatecontext.h"
#include "companies/certificatestore.h"
#include "companies/passwordsource.h"
#include "retrieval/eventmessages.h"
#include "retrieval/exchange.h"
#include "retrieval/fullxml.h"
#include "retrieval/httpstransport.h"
#include "retrieval/manifestation.h"
#include "retrieval/services.h"

namespace kesta::cli {

namespace {

// The lines a run of many notes prints: one per note, its key first.
void printOutcomes(Io &io, const QList<retrieval::NoteOutcome> &notes)
{
    // The key passes through safeText and the text through oneLine. A detail is added in
    // parentheses only for a failed note whose detail is not empty.
    for (const retrieval::NoteOutcome &n : notes) {
        io.out << terminal::safeText(n.note.chave) << ' ' << oneLine(n.text);
        if (!n.ok && !n.detail.isEmpty())
            io.out << " (" << oneLine(n.detail) << ')';
        io.out << "\n";
    }
}

// Shared by manifestar and baixar-xml: the notes of typed keys, a line for each key not stored.
bool notesOfTypedKeys(Io &io, db::DmNota &dm, const QStringList &keys, QList<retrieval::NoteRef> &notes)
{
    QStringList missing;
    // notesOfKeys fills missing with the keys it could not resolve. Those keys are reported line
    // by line, while the notes that were found still go on to be processed.
    auto found = retrieval::notesOfKeys(dm, keys, &missing);
    if (!found) {
        fail(io, found.error().message);
        return false;
    }
    notes = *found;
    for (const QString &k : std::as_const(missing))
        io.out << k << " Nota não encontrada na base de dados\n";
    // Returns false both after a lookup error and when some key was missing. In both cases the
    // caller sees notes empty only if nothing was found, and a lookup error has already been
    // printed by fail.
    return missing.isEmpty();
}

} // namespace

int runManifestar(const QStringList &args, Io &io)
{
    QString tipo;
    QString justificativa;
    bool hasJustificativa = false;
    bool confirmed = false;
    QStringList keys;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        // An option given last without a value fails this test and falls through to the "--"
        // branch, so it is reported as unknown rather than as missing its value.
        if (a == QLatin1String("--tipo") && i + 1 < args.size()) {
            tipo = args.at(++i);
        } else if (a == QLatin1String("--justificativa") && i + 1 < args.size()) {
            justificativa = args.at(++i);
            hasJustificativa = true;
        } else if (a == QLatin1String("--confirmar")) {
            confirmed = true;
        } else if (a.startsWith(QLatin1String("--"))) {
            return usageError(io, QStringLiteral("opção desconhecida: ") + a);
        } else {
            keys << a;
        }
    }
    // The lookup comes first, but a null result is acted on only after the empty-tipo test.
    // Omitting --tipo therefore gets "informe o tipo" rather than "tipo desconhecido".
    const retrieval::ManifestationKind *kind = retrieval::manifestationKindByCliName(tipo);
    if (tipo.isEmpty())
        return usageError(io, QStringLiteral("informe o tipo: --tipo ciencia|confirmacao|desconhecimento|nao-realizada"));
    if (!kind)
        return usageError(io, QStringLiteral("tipo desconhecido: %1 (use ciencia, confirmacao, desconhecimento ou nao-realizada)").arg(tipo));
    if (keys.isEmpty())
        return usageError(io, QStringLiteral("informe as chaves de acesso das notas"));
    // A justification is required and checked only for a kind with needsJustification, and refused
    // for every other kind. A stray --justificativa therefore never reaches the service.
    if (kind->needsJustification) {
        if (!hasJustificativa)
            return usageError(io, QStringLiteral("\"%1\" exige uma justificativa (--justificativa TEXTO, de 15 a 255 caracteres); nada foi enviado.")
                                      .arg(kind->caption));
        if (const Status s = retrieval::checkJustification(justificativa); !s)
            return usageError(io, s.error().message + QStringLiteral(" Nada foi enviado."));
    } else if (hasJustificativa) {
        return usageError(io, QStringLiteral("--justificativa só vale para --tipo nao-realizada."));
    }
    // A conclusive event is final (and a note takes at most two): as the window asks "Confirma...?",
    // the command line sends it only when told so.
    if (kind->tpEvento != QLatin1String("210210") && !confirmed)
        return usageError(io, QStringLiteral("\"%1\" é definitiva (no máximo duas manifestações conclusivas por nota): "
                                             "repita com --confirmar para enviar. Nada foi enviado.")
                                  .arg(kind->caption));

    // Unlike notas and eventos, this opens the data module without the upgrading variant and
    // refuses to go on unless PodeExecutar holds.
    auto dm = app::openDataModule();
    if (!dm)
        return fail(io, dm.error().message);
    if (!dm.value()->PodeExecutar())
        return fail(io, QStringLiteral("o banco de dados precisa ser atualizado: execute kesta-cli db upgrade"));

    QList<retrieval::NoteRef> notes;
    bool allFound = notesOfTypedKeys(io, *dm.value(), keys, notes);
    // With no note found there is nothing to send: the missing keys have already been printed, and
    // the exit code is 1.
    if (notes.isEmpty())
        return 1;

    // Nobody answers prompts here: passwords come from the keyring or the password file only.
    auto passwords = std::make_shared<companies::DefaultPasswordSource>();
    companies::CertificateContext certificates(std::make_shared<companies::FolderCertificateStore>(passwords));
    // The serial comes from the database parameter CERT, and no command-line option overrides it.
    certificates.setSerial(dm.value()->LeParametro(QStringLiteral("CERT")));
    retrieval::ServiceClient client(std::make_shared<retrieval::HttpsTransport>());
    client.setEnvironment(retrieval::configuredEnvironment());
    retrieval::LogHook hook;
    // The hook returns the negation of raise, so it yields true only for errors not flagged to be
    // raised. It prints nothing itself.
    hook.error = [](const QString &, bool raise) { return !raise; };
    client.setLogHook(hook);

    retrieval::NoteActionObserver observer;
    retrieval::Manifestation manifestation(*dm.value(), certificates, client, observer);
    // justificativa is empty here unless the kind needs one, as checked above.
    const retrieval::ManifestationReport report = manifestation.run(notes, kind->tag, justificativa);
    printOutcomes(io, report.notes);
    // Of the report's general lines, only those containing "arquivo do evento" are printed, and
    // the rest are dropped.
    for (const QString &line : report.lines) {
        // Lines that concern no single note (an event file that could not be written).
        if (line.contains(QLatin1String("arquivo do evento")))
            io.out << oneLine(line) << "\n";
    }
    // This notice depends only on report.manifested and is printed before any run-level error is
    // checked, so it can appear alongside a failure exit.
    if (report.manifested)
        io.out << "Aguarde alguns minutos para baixar o xml da nota manifestada!\n";
    io.out.flush();
    // A run-level error is reported after the per-note lines and replaces their result with fail's
    // exit code.
    if (report.error)
        return fail(io, report.error->message);
    bool ok = allFound;
    for (const retrieval::NoteOutcome &n : report.notes)
        ok = ok && n.ok;
    return ok ? 0 : 1;
}

int runBaixarXml(const QStringList &args, Io &io)
{
    bool pending = false;
    QStringList keys;
    for (const QString &a : args) {
        if (a == QLatin1String("--pendentes")) {
            pending = true;
        } else if (a.startsWith(QLatin1String("--"))) {
            return usageError(io, QStringLiteral("opção desconhecida: ") + a);
        } else {
            keys << a;
        }
    }
    // Exactly one source of notes is allowed. The test is true both when --pendentes comes with
    // keys and when neither is given, and the message depends on which case it is.
    if (pending == !keys.isEmpty())
        return usageError(io, pending ? QStringLiteral("use --pendentes ou chaves de acesso, não os dois")
                                      : QStringLiteral("informe as chaves de acesso das notas ou --pendentes"));
    auto dm = app::openDataModule();
    if (!dm)
        return fail(io, dm.error().message);
    if (!dm.value()->PodeExecutar())
        return fail(io, QStringLiteral("o banco de dados precisa ser atualizado: execute kesta-cli db upgrade"));

    QList<retrieval::NoteRef> notes;
    bool allFound = true;
    // With --pendentes, an empty result is a success with exit code 0, and allFound stays true
    // because no key was typed.
    if (pending) {
        auto found = retrieval::pendingFullXml(*dm.value());
        if (!found)
            return fail(io, found.error().message);
        notes = *found;
        if (notes.isEmpty()) {
            io.out << "Nenhuma nota manifestada sem XML.\n";
            return 0;
        }
    } else {
        allFound = notesOfTypedKeys(io, *dm.value(), keys, notes);
        if (notes.isEmpty())
            return 1;
    }

    // This is the same certificate, client and hook setup as in manifestar, and the two blocks
    // repeat each other line by line.
    auto passwords = std::make_shared<companies::DefaultPasswordSource>();
    companies::CertificateContext certificates(std::make_shared<companies::FolderCertificateStore>(passwords));
    certificates.setSerial(dm.value()->LeParametro(QStringLiteral("CERT")));
    retrieval::ServiceClient client(std::make_shared<retrieval::HttpsTransport>());
    client.setEnvironment(retrieval::configuredEnvironment());
    retrieval::LogHook hook;
    hook.error = [](const QString &, bool raise) { return !raise; };
    client.setLogHook(hook);

    retrieval::NoteActionObserver observer;
    retrieval::FullXmlRun run(*dm.value(), certificates, client, observer);
    const retrieval::FullXmlReport report = run.run(notes);
    printOutcomes(io, report.notes);
    io.out.flush();
    if (report.error)
        return fail(io, report.error->message);
    bool ok = allFound;
    for (const retrieval::NoteOutcome &n : report.notes)
        ok = ok && n.ok;
    return ok ? 0 : 1;
}

} // namespace kesta::cli
