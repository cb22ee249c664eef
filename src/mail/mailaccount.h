#pragma once

#include "common/result.h"
#include "retrieval/smtpsender.h"

#include <QString>

namespace kesta::companies {
class PasswordSource;
}
namespace kesta::db {
class DmNota;
}

namespace kesta::mail {

// The one sender account, as the `EMAIL` table keeps it (its first row). The password is not here:
// it lives in the password sources (keyring, session, owner-only file), never in `SENHA`.
struct MailAccount
{
    QString email; // EMAIL, the sender's address
    QString nome; // NOME, the sender's display name
    QString host; // HOST
    QString username; // USERNAME; empty: no login
    QString port; // PORT, as text
    bool tls = true; // SETTLS 'S' (a new account asks for STARTTLS)

    // Where its password is kept (companies::mailSecretId of the login and the server).
    QString secretId() const;
    // How a prompt names it: "usuario em host".
    QString passwordLabel() const;
};

// The server settings of an account: port 465 speaks TLS from the start, SETTLS 'S' demands
// STARTTLS, anything else is clear text; the time-outs come from the settings mail/*; three attempts.
// A login over clear text is refused (the error says how to switch TLS on) unless the server is on
// this machine (retrieval::isLoopbackHost); clear text without a login is allowed.
Result<retrieval::SmtpServer> serverFor(const MailAccount &account);
// True when the account would log in over clear text to a server off this machine: serverFor refuses it.
bool logsInWithoutTls(const MailAccount &account);

// The account row of `cdsEmail`, as the mail window and `kesta-cli email conta` edit it.
class AccountStore
{
public:
    AccountStore(db::DmNota &dm, companies::PasswordSource &passwords);
    ~AccountStore();

    // `FormShow`: reopens `cdsEmail`; when it has a row the first one is put in edit state, otherwise
    // a new row is inserted (SETTLS 'S': STARTTLS required; written by the first save). A password an older version
    // left in `SENHA` is first handed to the password source and the column emptied in every row.
    Result<MailAccount> open();
    // True when the last open() moved a password out of `SENHA`.
    bool movedPassword() const { return m_moved; }
    // True when the row exists in the table (false for a new row not saved yet).
    bool saved() const;

    // `btnSalvarClick`: writes the account into the row (posted to the database at once) and puts it
    // back in edit state. A non-empty newPassword is kept by the password source for the account.
    Status save(const MailAccount &account, const QString &newPassword = {});
    // Drops unsaved changes (closing the window).
    void discard();

    // The password to log in with (asked through the source's prompt when nothing keeps one).
    Result<QString> password(const MailAccount &account);

private:
    db::DmNota &m_dm;
    companies::PasswordSource &m_passwords;
    bool m_moved = false;
};

} // namespace kesta::mail
