#pragma once

#include "common/result.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kesta::companies {

// What a password is asked for: the certificate's serial (empty while importing a file), or a mail
// account's id (mailSecretId), and a text naming it for a prompt (holder's name, file name, login).
struct PasswordRequest
{
    QString serial;
    QString label;
    bool retry = false; // the previous answer was wrong
    bool pin = false; // the PIN of a token (A3): kept in the keyring only when "pkcs11/use_keyring" is 1
    QString warning = {}; // shown to the person before the question (what the token says about its PIN)
};

// A secret kept somewhere, given without asking anyone, and where it was kept (for the messages
// that tell which entry to fix; never the value).
struct KeptSecret
{
    enum class Place { Session, Keyring, File };
    QString value;
    Place place = Place::Session;
    QString where; // the password file's path; the keyring entry's name
};

// The sender mail account's password lives in the same sources as the certificates' passwords, under
// the id "EMAIL:<USER>@<HOST>" (upper case, no blanks): its keyring entry is "email/<USER>@<HOST>",
// and in the password file a line with that id, or "EMAIL=password", answers it ("*" never does).
QString mailSecretId(const QString &user, const QString &host);
bool isMailSecretId(const QString &id);

// Answers a password request: a dialog in the desktop program, the terminal in the command line,
// a canned answer in tests. No value means the user declined.
using PasswordPrompt = std::function<std::optional<QString>(const PasswordRequest &)>;

// Where certificate passwords come from and where they are kept. Nothing here writes a password to a
// file or a log: the keyring keeps it encrypted, the session keeps it in memory only.
class PasswordSource
{
public:
    virtual ~PasswordSource() = default;
    // The password for a request, or an error ("cert.password.none" when there is none to give).
    virtual Result<QString> password(const PasswordRequest &request) = 0;
    // Keeps a password that proved right, for the serial.
    virtual void remember(const QString &serial, const QString &password) = 0;
    // Drops a kept password (wrong, or the certificate was removed).
    virtual void forget(const QString &serial) = 0;

    // The two halves of password(), for a token's PIN, which is tried under rules of its own
    // (tokenstore): what is kept for the request without asking anyone (no value when nothing is;
    // an error when a store that should answer cannot), and a person's answer ("cert.password.none"
    // when nobody is there to ask or the person declined). A PIN request is answered only by what
    // names its serial: never a password file's "*" line.
    virtual Result<std::optional<KeptSecret>> kept(const PasswordRequest &request) = 0;
    virtual Result<QString> ask(const PasswordRequest &request) = 0;
    // Drops what this process holds in memory for the serial; the keyring and files are left alone.
    virtual void forgetInSession(const QString &serial) = 0;
};

// Kept in memory for the life of the process; asks through the prompt once per serial.
class SessionPasswordSource : public PasswordSource
{
public:
    explicit SessionPasswordSource(PasswordPrompt prompt = {});
    ~SessionPasswordSource() override;
    Result<QString> password(const PasswordRequest &request) override;
    void remember(const QString &serial, const QString &password) override;
    void forget(const QString &serial) override;
    Result<std::optional<KeptSecret>> kept(const PasswordRequest &request) override;
    Result<QString> ask(const PasswordRequest &request) override;
    void forgetInSession(const QString &serial) override { forget(serial); }
    void setPrompt(PasswordPrompt prompt);
    // True when this very password is kept for the serial (asks nothing).
    bool holds(const QString &serial, const QString &password) const;

private:
    PasswordPrompt m_prompt;
    QHash<QString, QString> m_kept;
};

// The desktop keyring (Secret Service through QtKeychain), service "kesta", one entry per serial.
// Needs a running QCoreApplication and a D-Bus session.
class KeyringPasswordSource : public PasswordSource
{
public:
    KeyringPasswordSource();
    // True when a keyring answers on this session (checked once, quickly, never prompts).
    static bool available();
    Result<QString> password(const PasswordRequest &request) override;
    void remember(const QString &serial, const QString &password) override;
    void forget(const QString &serial) override;
    Result<std::optional<KeptSecret>> kept(const PasswordRequest &request) override;
    Result<QString> ask(const PasswordRequest &request) override;
    void forgetInSession(const QString &) override { }
    // The entry's name as the user finds it in the keyring ("kesta", "certificado/<SERIAL>").
    static QString entryName(const QString &serial);
};

// A file for runs without a user ("certificates/password_file"). Lines "SERIAL=password"; a line
// "*=password" answers any serial of an A1 file (and an import, which has no serial yet) but never a
// token's PIN, which only a line naming its certificate's serial answers; a line "EMAIL=password"
// the mail account (see mailSecretId); blank lines and lines
// starting with '#' are skipped. The file is refused unless it is a regular file owned by the user and
// nobody else can read or write it (mode 0600 or 0400).
class FilePasswordSource : public PasswordSource
{
public:
    explicit FilePasswordSource(QString path);
    Result<QString> password(const PasswordRequest &request) override;
    void remember(const QString &, const QString &) override { }
    void forget(const QString &) override { }
    Result<std::optional<KeptSecret>> kept(const PasswordRequest &request) override;
    Result<QString> ask(const PasswordRequest &request) override;
    void forgetInSession(const QString &) override { }
    // The ownership and mode check alone.
    static Status checkFile(const QString &path);

private:
    QString m_path;
};

// The program's chain: what this session already knows, then the keyring (when the setting
// "certificates/use_keyring" allows it and one runs; for a token's PIN only when "pkcs11/use_keyring"
// is 1 too), then the password file (when set), then the prompt. A password that proves right is kept
// for the session and in the keyring (a PIN only when "pkcs11/use_keyring" is 1).
class DefaultPasswordSource : public PasswordSource
{
public:
    explicit DefaultPasswordSource(PasswordPrompt prompt = {});
    ~DefaultPasswordSource() override;
    Result<QString> password(const PasswordRequest &request) override;
    void remember(const QString &serial, const QString &password) override;
    void forget(const QString &serial) override;
    Result<std::optional<KeptSecret>> kept(const PasswordRequest &request) override;
    Result<QString> ask(const PasswordRequest &request) override;
    void forgetInSession(const QString &serial) override;
    void setPrompt(PasswordPrompt prompt);
    bool usesKeyring() const;

private:
    bool keyringFor(const QString &serial) const;

    SessionPasswordSource m_session;
    std::unique_ptr<KeyringPasswordSource> m_keyring;
    bool m_pinKeyring = false;
    QSet<QString> m_pins; // serials whose secret is a token's PIN
    std::unique_ptr<FilePasswordSource> m_file;
    PasswordPrompt m_prompt;
};

} // namespace kesta::companies
