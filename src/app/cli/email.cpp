/*
 * Implements kesta-cli email. "conta" shows or edits the single stored sending account, and any
 * other first word sends notes by SMTP. Both paths open the database, refusing an outdated one,
 * and open the account through AccountStore with a password source that can prompt on the
 * terminal. Both report when a password found in the database was moved out of it. conta ends the
 * opened store with save when any option was given and with discard otherwise, while enviar
 * discards it right after reading. Sending loads each note by key, builds attachments and the
 * message, and reads the password only when the server has a user.
 */
#include "cli/commands.h"
#include "cli/prompt.h"

#include "bootstrap.h"

#include "common/terminaltext.h"
#include "companies/passwordsource.h"
#include "mail/mailaccount.h"
#include "mail/mailrules.h"
#include "mail/notemail.h"
#include "retrieval/smtpsender.h"

#include <QHash>

namespace kesta::cli {

namespace {


// Options with a value ("--name value"), flags (no value) and the other words. False (usage) on an
// unknown option or a missing value (the dispatcher has refused both already).
bool parse(const QStringList &args, const QStringList &withValue, const QStringList &flags, QHash<QString, QString> &options,
           QStringList &words)
{
    // An option given twice keeps its last value, so "--para a --para b" keeps b, and flags store
    // an empty string. A single-dash word counts as a plain word, since only a "--" word is
    // refused as unknown.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (withValue.contains(a)) {
            if (i + 1 >= args.size())
                return false;
            options.insert(a, args.at(++i));
        } else if (flags.contains(a)) {
            options.insert(a, QString());
        } else if (a.startsWith(QLatin1String("--"))) {
            return false;
        } else {
            words.append(a);
        }
    }
    return true;
}

// Shared by both subcommands: opens the database, creating it new if needed, and turns a database
// that PodeExecutar refuses into an upgrade error.
Result<std::unique_ptr<db::DmNota>> openDatabase()
{
    auto dm = app::openDataModuleUpgradingNew();
    if (!dm)
        return dm.error();
    if (!dm.value()->PodeExecutar())
        return makeError(QStringLiteral("db.version"),
                         QStringLiteral("o banco de dados precisa ser atualizado: execute kesta-cli db upgrade"));
    return dm;
}

void tellMoved(Io &io, const companies::DefaultPasswordSource &passwords)
{
    // The notice depends on whether the password source has a keyring. Without one, the password
    // is asked for each time or read from the password file.
    if (passwords.usesKeyring())
        io.err << "kesta-cli: a senha da conta de e-mail estava gravada no banco de dados; foi passada para o chaveiro do sistema e "
                  "retirada do banco.\n";
    else
        io.err << "kesta-cli: a senha da conta de e-mail estava gravada no banco de dados e foi retirada dele; sem chaveiro do sistema, "
                  "ela será pedida a cada vez (ou lida do arquivo de senhas, linha EMAIL=...).\n";
}

int conta(const QStringList &args, Io &io)
{
    QHash<QString, QString> o;
    QStringList words;
    if (!parse(args,
               { QStringLiteral("--remetente"), QStringLiteral("--nome"), QStringLiteral("--host"), QStringLiteral("--porta"),
                 QStringLiteral("--usuario"), QStringLiteral("--tls") },
               { QStringLiteral("--senha") }, o, words)
        || !words.isEmpty())
        return usageError(io, QStringLiteral("argumento inesperado"));
    // --tls accepts only sim or nao, checked before the database is opened.
    if (o.contains(QStringLiteral("--tls")) && o.value(QStringLiteral("--tls")) != QLatin1String("sim")
        && o.value(QStringLiteral("--tls")) != QLatin1String("nao"))
        return usageError(io, QStringLiteral("--tls: use sim ou nao"));
    auto dm = openDatabase();
    if (!dm)
        return fail(io, dm.error().message);
    companies::DefaultPasswordSource passwords([&io](const companies::PasswordRequest &r) { return askPassword(io, r); });
    mail::AccountStore store(*dm.value(), passwords);
    auto account = store.open();
    if (!account)
        return fail(io, account.error().message);
    if (store.movedPassword())
        tellMoved(io, passwords);

    mail::MailAccount a = *account;
    // Any option, even one repeating the stored value, counts as a change and leads to save;
    // --senha alone does too.
    const bool change = !o.isEmpty();
    if (o.contains(QStringLiteral("--remetente")))
        a.email = o.value(QStringLiteral("--remetente")).trimmed();
    if (o.contains(QStringLiteral("--nome")))
        a.nome = o.value(QStringLiteral("--nome")).trimmed();
    if (o.contains(QStringLiteral("--host")))
        a.host = o.value(QStringLiteral("--host")).trimmed();
    if (o.contains(QStringLiteral("--porta")))
        a.port = o.value(QStringLiteral("--porta")).trimmed();
    if (o.contains(QStringLiteral("--usuario")))
        a.username = o.value(QStringLiteral("--usuario")).trimmed();
    if (o.contains(QStringLiteral("--tls")))
        a.tls = o.value(QStringLiteral("--tls")) == QLatin1String("sim");

    if (change) {
        // Empty fields are not checked, so an account can be saved only partly filled.
        if (!a.email.isEmpty()) {
            if (Status st = retrieval::checkMailAddress(a.email); !st)
                return fail(io, st.error().message);
        }
        if (!a.port.isEmpty()) {
            bool ok = false;
            const int port = a.port.toInt(&ok);
            // The port must be 1 to 65535, so "0" or "smtp" fail.
            if (!ok || port < 1 || port > 65535)
                return fail(io, QStringLiteral("Porta do servidor de e-mail inválida: \"%1\".").arg(a.port));
        }
        QString newPassword;
        if (o.contains(QStringLiteral("--senha"))) {
            // A password needs a username. A --usuario given in the same call has already been
            // applied to a above.
            if (a.username.isEmpty())
                return fail(io, QStringLiteral("informe o usuário (--usuario) antes da senha"));
            // The new password is typed at a prompt, not taken from the command line, so it never
            // appears among the arguments.
            const std::optional<QString> typed = askPassword(io, { a.secretId(), a.passwordLabel(), false });
            if (!typed || typed->isEmpty())
                return fail(io, QStringLiteral("Senha da conta de e-mail não informada."));
            newPassword = *typed;
        }
        if (Status st = store.save(a, newPassword); !st)
            return fail(io, st.error().message);
        // Tells the user that, with no keyring, the password just typed is not kept between runs.
        if (!newPassword.isEmpty() && !passwords.usesKeyring())
            io.err << "kesta-cli: sem chaveiro do sistema a senha não fica guardada: ela será pedida a cada envio, ou lida do arquivo de "
                      "senhas (certificates/password_file, linha EMAIL=...).\n";
    } else {
        store.discard();
    }

    io.out << "Remetente: " << terminal::safeText(a.email) << "\n"
           << "Nome: " << terminal::safeText(a.nome) << "\n"
           << "Servidor: " << terminal::safeText(a.host) << "\n"
           << "Porta: " << terminal::safeText(a.port) << "\n"
           << "Usuário: " << terminal::safeText(a.username) << "\n"
           << "TLS: " << (a.tls ? "sim" : "não") << "\n";
    if (!a.username.isEmpty()) {
        // Only says whether a password is kept; asks nothing and never shows it.
        companies::DefaultPasswordSource quiet;
        io.out << "Senha: "
               << (quiet.password({ a.secretId(), a.passwordLabel(), false }) ? "guardada" : "não guardada (será pedida no envio)") << "\n";
    }
    // Only a warning on stderr: the account was already shown or saved and the command still
    // returns 0.
    if (mail::logsInWithoutTls(a))
        io.err << "kesta-cli: atenção: com o TLS desligado a senha iria sem proteção para " << terminal::safeText(a.host)
               << ", e o envio será recusado; ligue o TLS com kesta-cli email conta --tls sim.\n";
    return 0;
}

int enviar(const QStringList &args, Io &io)
{
    QHash<QString, QString> o;
    QStringList keys;
    if (!parse(args,
               { QStringLiteral("--para"), QStringLiteral("--cc"), QStringLiteral("--cco"), QStringLiteral("--assunto"),
                 QStringLiteral("--texto") },
               { QStringLiteral("--danfe") }, o, keys))
        return usageError(io, QStringLiteral("opção desconhecida"));
    // --para and at least one access key are required; --cc, --cco, --assunto, --texto and --danfe
    // are optional.
    if (!o.contains(QStringLiteral("--para")))
        return usageError(io, QStringLiteral("informe os destinatários: --para ENDERECOS"));
    if (keys.isEmpty())
        return usageError(io, QStringLiteral("informe as chaves de acesso das notas"));
    auto dm = openDatabase();
    if (!dm)
        return fail(io, dm.error().message);
    companies::DefaultPasswordSource passwords([&io](const companies::PasswordRequest &r) { return askPassword(io, r); });
    mail::AccountStore store(*dm.value(), passwords);
    auto account = store.open();
    if (!account)
        return fail(io, account.error().message);
    if (store.movedPassword())
        tellMoved(io, passwords);
    // saved() is read before discard, and the send itself needs no further store writes. An
    // account never saved stops the command here.
    const bool saved = store.saved();
    store.discard();
    if (!saved)
        return fail(io,
                    QStringLiteral("nenhuma conta de e-mail cadastrada: use kesta-cli email conta --remetente ... --host ... --porta ..."));
    auto server = mail::serverFor(*account);
    if (!server)
        return fail(io, server.error().message);

    QList<mail::NoteToMail> notes;
    QStringList numbers;
    // Any key that cannot be loaded stops the whole send, so no partial mail goes out.
    for (const QString &key : std::as_const(keys)) {
        auto note = mail::noteByKey(dm.value()->connection(), key);
        if (!note)
            return fail(io, note.error().message);
        notes.append(*note);
        numbers.append(note->nNF);
    }
    auto attachments = mail::attachmentsFor(notes, o.contains(QStringLiteral("--danfe")), &dm.value()->connection());
    if (!attachments)
        return fail(io, attachments.error().message);
    mail::Outgoing outgoing;
    outgoing.para = o.value(QStringLiteral("--para"));
    outgoing.cc = o.value(QStringLiteral("--cc"));
    outgoing.cco = o.value(QStringLiteral("--cco"));
    // Without --assunto, the subject is built from the note numbers in the order the keys were
    // typed.
    outgoing.subject = o.contains(QStringLiteral("--assunto")) ? o.value(QStringLiteral("--assunto")) : mail::defaultSubject(numbers);
    outgoing.body = o.value(QStringLiteral("--texto"));
    auto message = mail::composeMessage(*account, outgoing, *attachments);
    if (!message)
        return fail(io, message.error().message);

    QString password;
    // A server without a user is sent to with an empty password, and the store is not asked for
    // one.
    if (!server->user.isEmpty()) {
        auto pw = store.password(*account);
        if (!pw)
            return fail(io, pw.error().message);
        password = *pw;
    }
    const Status sent = retrieval::SmtpSender().send(*server, password, *message);
    // The password text is overwritten with NULs right after the send, whether it succeeded or
    // not.
    password.fill(QLatin1Char('\0'));
    if (!sent)
        return fail(io, sent.error().message);
    // The count sums the To, Cc and Bcc lists of the composed message; two addresses in To and one
    // in Bcc print 3 destinatários.
    const int recipients = int(message->to.size() + message->cc.size() + message->bcc.size());
    io.out << "Email Enviado: " << notes.size() << (notes.size() == 1 ? " nota" : " notas") << " para " << recipients
           << (recipients == 1 ? " destinatário" : " destinatários") << ".\n";
    return 0;
}

} // namespace

int runEmail(const QStringList &args, Io &io)
{
    // Only "conta" as the first word selects the account. Anything else, even no words, goes to
    // sending, where a missing --para is wrong usage.
    if (!args.isEmpty() && args.first() == QLatin1String("conta"))
        return conta(args.mid(1), io);
    return enviar(args, io);
}

} // namespace kesta::cli
