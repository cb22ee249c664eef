/*
 * Keeps the single sender account of the EMAIL table in step with the mail window and the command
 * line. AccountStore::open loads the first row of cdsEmail into edit state, or appends a new one.
 * save writes a MailAccount back, posts it and puts the row back in edit state; discard cancels.
 * Passwords never stay in the table: they go through the PasswordSource under the key that
 * secretId builds from the login and the host. serverFor turns an account into SMTP settings and
 * refuses what logsInWithoutTls reports.
 */
#include "mail/mailaccount.h"

#include "common/settings.h"
#include "companies/passwordsource.h"
#include "database/dmnota.h"

namespace kesta::mail {

namespace {

// Column names of the EMAIL table, shared by fromRow, open and save so that reads and writes use
// the same fields.
const QString kEmail = QStringLiteral("EMAIL");
const QString kNome = QStringLiteral("NOME");
const QString kHost = QStringLiteral("HOST");
const QString kUser = QStringLiteral("USERNAME");
const QString kSenha = QStringLiteral("SENHA");
const QString kPort = QStringLiteral("PORT");
const QString kTls = QStringLiteral("SETTLS");

Error accountError(const QString &message)
{
    return makeError(QStringLiteral("mail.account"), message);
}

// Reads the current row without SENHA, so a MailAccount never carries a password. TLS is on only
// for a trimmed value of exactly "S"; "N", empty or null all give false.
MailAccount fromRow(const db::DataSet &ds)
{
    MailAccount a;
    a.email = ds.field(kEmail).toString();
    a.nome = ds.field(kNome).toString();
    a.host = ds.field(kHost).toString();
    a.username = ds.field(kUser).toString();
    a.port = ds.field(kPort).toString().trimmed();
    a.tls = ds.field(kTls).toString().trimmed() == QLatin1String("S");
    return a;
}

// The columns' sizes, checked before the database refuses a value.
Status checkLengths(const MailAccount &a)
{
    // Limits per column, with no entry for TLS since that is written only as "S" or "N". A port of
    // "587" passes and "655350" (six characters) is refused. Any field with a CR or LF is refused.
    const struct
    {
        const QString &value;
        const char *caption;
        int max;
    } fields[] = {
        { a.email, "Email", 80 }, { a.nome, "Nome", 80 }, { a.host, "Host", 80 }, { a.username, "Usuário", 80 }, { a.port, "Porta", 5 }
    };
    for (const auto &f : fields) {
        if (f.value.size() > f.max)
            return accountError(QStringLiteral("O campo %1 aceita no máximo %2 caracteres.").arg(QString::fromUtf8(f.caption)).arg(f.max));
        if (f.value.contains(QLatin1Char('\r')) || f.value.contains(QLatin1Char('\n')))
            return accountError(QStringLiteral("O campo %1 não pode ter quebras de linha.").arg(QString::fromUtf8(f.caption)));
    }
    return {};
}

} // namespace

// Both parts are trimmed, so " joao" and "joao" map to the same stored password.
QString MailAccount::secretId() const
{
    return companies::mailSecretId(username.trimmed(), host.trimmed());
}

QString MailAccount::passwordLabel() const
{
    return username.trimmed() + QStringLiteral(" em ") + host.trimmed();
}

// Example: port "587", TLS off, user "joao" and a remote host give true. The same account on port
// "465", with TLS on, with an empty user or with a loopback host gives false. A port that is not a
// number never counts as 465.
bool logsInWithoutTls(const MailAccount &account)
{
    bool ok = false;
    const int port = account.port.trimmed().toInt(&ok);
    return !(ok && port == 465) && !account.tls && !account.username.trimmed().isEmpty() && !retrieval::isLoopbackHost(account.host);
}

Result<retrieval::SmtpServer> serverFor(const MailAccount &account)
{
    retrieval::SmtpServer server;
    server.host = account.host.trimmed();
    if (server.host.isEmpty())
        return accountError(QStringLiteral("Informe o servidor de e-mail (Host)."));
    bool ok = false;
    const int port = account.port.trimmed().toInt(&ok);
    // Checks run in this order: host, port range, then the clear-text refusal, so a bad port is
    // reported before the TLS problem.
    if (!ok || port < 1 || port > 65535)
        return accountError(QStringLiteral("Porta do servidor de e-mail inválida: \"%1\".").arg(account.port));
    server.port = port;
    server.user = account.username.trimmed();
    // Port 465 wins over the TLS flag: "465" with TLS off still gives Implicit, and
    // logsInWithoutTls agrees by exempting it.
    server.tls = port == 465 ? retrieval::MailTls::Implicit : account.tls ? retrieval::MailTls::StartTls : retrieval::MailTls::None;
    if (logsInWithoutTls(account))
        return accountError(
            QStringLiteral("A conta de e-mail está com o TLS desligado e faz login (usuário \"%1\"): a senha iria sem proteção para o "
                           "servidor %2, e nada foi enviado. Ligue o TLS da conta: marque \"Servidor de saída (SMTP) requer "
                           "autenticação\" em Enviar Email e clique em \"Salvar Conta\" (na linha de comando: kesta-cli email conta "
                           "--tls sim). A porta 465 também usa conexão segura.")
                .arg(server.user, server.host));
    const Settings &settings = Settings::instance();
    server.connectTimeoutMs = settings.intValue(QStringLiteral("mail/connect_timeout_ms"));
    server.responseTimeoutMs = settings.intValue(QStringLiteral("mail/response_timeout_ms"));
    server.attempts = 3;
    return server;
}

AccountStore::AccountStore(db::DmNota &dm, companies::PasswordSource &passwords)
    : m_dm(dm)
    , m_passwords(passwords)
{
}

AccountStore::~AccountStore() = default;

Result<MailAccount> AccountStore::open()
{
    db::DataSet &ds = m_dm.cdsEmail;
    // Reset first, so movedPassword describes only this call.
    m_moved = false;
    // Closing before opening reloads the table and drops any unposted edit.
    ds.close();
    if (Status st = ds.open(); !st)
        return st.error();
    if (!ds.isEmpty()) {
        ds.first();
        const QString senha = ds.field(kSenha).toString();
        if (!senha.isEmpty()) {
            // An older version kept the password here, in the clear: it goes to the password source
            // and leaves the table (every row: only the first is ever used, none may keep one).
            const MailAccount old = fromRow(ds);
            // The password is stored before the column is cleared. A failing UPDATE therefore
            // leaves it in both places, and the next open repeats the move instead of losing it.
            m_passwords.remember(old.secretId(), senha);
            auto cleared = m_dm.connection().exec(QStringLiteral("UPDATE EMAIL SET SENHA = NULL WHERE SENHA IS NOT NULL"));
            if (!cleared)
                return cleared.error();
            m_moved = true;
            // Reopened because the dataset still holds the SENHA value read before the UPDATE.
            ds.close();
            if (Status st = ds.open(); !st)
                return st.error();
            ds.first();
        }
        if (Status st = ds.edit(); !st)
            return st.error();
    } else {
        if (Status st = ds.append(); !st)
            return st.error();
        // A new account asks for STARTTLS: a login never leaves in the clear by default.
        (void)ds.setField(kTls, QStringLiteral("S"));
    }
    return fromRow(ds);
}

bool AccountStore::saved() const
{
    return m_dm.cdsEmail.state() != db::DataSet::State::Insert;
}

Status AccountStore::save(const MailAccount &account, const QString &newPassword)
{
    db::DataSet &ds = m_dm.cdsEmail;
    // Lengths are checked before the dataset is touched, so a refused value leaves the row as it
    // was.
    if (Status st = checkLengths(account); !st)
        return st;
    // After discard the dataset is neither editing nor inserting. Reopening puts it back in one of
    // those states before any field is set.
    if (ds.state() != db::DataSet::State::Edit && ds.state() != db::DataSet::State::Insert) {
        Result<MailAccount> reopened = open();
        if (!reopened)
            return reopened.error();
    }
    const auto text = [](const QString &v) { return v.isEmpty() ? QVariant() : QVariant(v); };
    // The braced list builds every Status before the loop runs, so all seven fields are set even
    // when one fails; the first failure is returned. Empty texts become null, and SENHA is always
    // written null.
    for (const Status &st :
         { ds.setField(kEmail, text(account.email)), ds.setField(kNome, text(account.nome)), ds.setField(kHost, text(account.host)),
           ds.setField(kUser, text(account.username)), ds.setField(kPort, text(account.port)),
           ds.setField(kTls, account.tls ? QStringLiteral("S") : QStringLiteral("N")), ds.setField(kSenha, QVariant()) }) {
        if (!st)
            return st;
    }
    // On a failed post, open reloads the stored row, so the values just set are lost.
    if (Status st = ds.post(); !st) {
        (void)open(); // back to what the table holds, in edit state
        return st;
    }
    // The password is kept only after the row is posted, so a failed save stores none.
    if (!newPassword.isEmpty())
        m_passwords.remember(account.secretId(), newPassword);
    return ds.edit();
}

void AccountStore::discard()
{
    m_dm.cdsEmail.cancel();
}

Result<QString> AccountStore::password(const MailAccount &account)
{
    companies::PasswordRequest request;
    request.serial = account.secretId();
    request.label = account.passwordLabel();
    return m_passwords.password(request);
}

} // namespace kesta::mail
