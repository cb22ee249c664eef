/*
 * Supplies the passwords of certificates, the PINs of tokens and the passwords of mail accounts
 * from several places: a map kept for the session, the desktop keyring through QtKeychain, a
 * key=value file readable only by its owner, and an interactive prompt. DefaultPasswordSource
 * chains them: session, then keyring (for token PINs only when enabled), then file, then prompt. A
 * retry skips every stored place and goes straight to the prompt, since the stored value is what
 * just failed. Ids are compared after normalizedSerial(), and mail ids carry the "EMAIL:" prefix.
 * Keyring jobs run synchronously in a local event loop, so each keyring call blocks for up to ten
 * seconds.
 */
#include "companies/passwordsource.h"

#include "common/settings.h"
#include "companies/certificate.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesta::companies {

namespace {

// Service under which every keyring entry lives; the keys inside it come from keyringKey().
const QString kKeyringService = QStringLiteral("kesta");
// Longest wait for a keychain job; past it runJob() returns with finished still false.
constexpr int kKeyringTimeoutMs = 10000;

const QString kMailPrefix = QStringLiteral("EMAIL:");

// The code "cert.password.none" is what DefaultPasswordSource::password() tests to tell "nothing
// found" from a real failure such as a refused file.
Error noPassword(const PasswordRequest &request)
{
    return makeError(QStringLiteral("cert.password.none"), isMailSecretId(request.serial)
                                                               ? QStringLiteral("Senha da conta de e-mail não informada.")
                                                               : QStringLiteral("Senha do certificado não informada."));
}

// The answer of a prompt, or "no password" when there is no prompt or the user declined.
Result<QString> askPrompt(const PasswordPrompt &prompt, const PasswordRequest &request)
{
    if (!prompt)
        return noPassword(request);
    std::optional<QString> answer = prompt(request);
    if (!answer)
        return noPassword(request);
    return *answer;
}

// The keyring entry of a normalised id.
QString keyringKey(const QString &id)
{
    // For example "EMAIL:ana@host" becomes "email/ana@host", and any other id becomes
    // "certificado/<id>".
    if (id.startsWith(kMailPrefix))
        return QStringLiteral("email/") + id.mid(kMailPrefix.size());
    return QStringLiteral("certificado/") + id;
}

// Best effort: overwrite a buffer that held a secret before it is freed.
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        std::memset(bytes.data(), 0, size_t(bytes.size()));
    bytes.clear();
}

// Result of runJob(). The error defaults to OtherError, so a job that never answered is never read
// as a success.
struct KeyringAnswer
{
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString text;
};

// Runs a keychain job to its end (or the time-out) inside a local event loop. The job deletes itself.
KeyringAnswer runJob(QKeychain::Job *job, bool wantText)
{
    // Held in a shared_ptr so the lambda owns its own reference instead of pointing into this
    // stack frame.
    auto answer = std::make_shared<KeyringAnswer>();
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [answer, &loop, wantText](QKeychain::Job *j) {
        answer->finished = true;
        answer->error = j->error();
        // The text is taken only on success, and the cast holds only because callers pass wantText
        // just for ReadPasswordJob.
        if (wantText && j->error() == QKeychain::NoError)
            answer->text = static_cast<QKeychain::ReadPasswordJob *>(j)->textData();
        loop.quit();
    });
    // On time-out the loop quits while answer->finished stays false, which callers treat as no
    // answer.
    QTimer::singleShot(kKeyringTimeoutMs, &loop, &QEventLoop::quit);
    job->setAutoDelete(true);
    job->start();
    // The job may already have finished inside start(); entering the loop then would wait for the
    // whole time-out, since its quit() came before exec().
    if (!answer->finished)
        loop.exec();
    // A job that finishes after the time-out no longer reaches the lambda.
    QObject::disconnect(job, nullptr, &loop, nullptr);
    return *answer;
}

} // namespace

// Normalised so that it matches the keys of the password file, the session map and the keyring.
QString mailSecretId(const QString &user, const QString &host)
{
    return normalizedSerial(kMailPrefix + user + QLatin1Char('@') + host);
}

// Normalises first, so an id in any spelling normalizedSerial() accepts is recognised.
bool isMailSecretId(const QString &id)
{
    return normalizedSerial(id).startsWith(kMailPrefix);
}

// ---------------------------------------------------------------------------------------------

SessionPasswordSource::SessionPasswordSource(PasswordPrompt prompt)
    : m_prompt(std::move(prompt))
{
}

// Overwrites the kept passwords before the map frees them, as wipe() does for byte buffers.
SessionPasswordSource::~SessionPasswordSource()
{
    for (QString &p : m_kept)
        p.fill(QLatin1Char('\0'));
}

void SessionPasswordSource::setPrompt(PasswordPrompt prompt)
{
    m_prompt = std::move(prompt);
}

// A retry bypasses the map so a kept password that just failed is not returned again, and an empty
// serial never matches.
Result<QString> SessionPasswordSource::password(const PasswordRequest &request)
{
    const QString serial = normalizedSerial(request.serial);
    if (!request.retry && !serial.isEmpty()) {
        const auto it = m_kept.constFind(serial);
        if (it != m_kept.constEnd())
            return *it;
    }
    return askPrompt(m_prompt, request);
}

// Nothing kept is an empty optional, not an error; the Session place carries no entry name.
Result<std::optional<KeptSecret>> SessionPasswordSource::kept(const PasswordRequest &request)
{
    const auto it = m_kept.constFind(normalizedSerial(request.serial));
    if (request.serial.isEmpty() || it == m_kept.constEnd())
        return std::optional<KeptSecret>();
    return std::optional<KeptSecret>(KeptSecret { *it, KeptSecret::Place::Session, QString() });
}

Result<QString> SessionPasswordSource::ask(const PasswordRequest &request)
{
    return askPrompt(m_prompt, request);
}

// An id that normalises to empty is never stored.
void SessionPasswordSource::remember(const QString &serial, const QString &password)
{
    const QString key = normalizedSerial(serial);
    if (!key.isEmpty())
        m_kept.insert(key, password);
}

// DefaultPasswordSource::remember() uses this to avoid rewriting a keyring entry with the same
// value.
bool SessionPasswordSource::holds(const QString &serial, const QString &password) const
{
    const auto it = m_kept.constFind(normalizedSerial(serial));
    return it != m_kept.constEnd() && *it == password;
}

void SessionPasswordSource::forget(const QString &serial)
{
    auto it = m_kept.find(normalizedSerial(serial));
    if (it != m_kept.end()) {
        it->fill(QLatin1Char('\0'));
        m_kept.erase(it);
    }
}

// ---------------------------------------------------------------------------------------------

KeyringPasswordSource::KeyringPasswordSource() = default;

// The answer is cached in a static for the whole process. The state is set to "no" before probing,
// so a probe that fails or times out is remembered as unavailable.
bool KeyringPasswordSource::available()
{
    static int state = -1; // -1 unknown, 0 no, 1 yes
    if (state >= 0)
        return state == 1;
    state = 0;
    // Without a session bus the Secret Service cannot answer; asking would only try to start one.
    if (!QCoreApplication::instance() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return false;
    // Probes by reading a dummy entry; EntryNotFound also counts as available because the service
    // did answer.
    auto *job = new QKeychain::ReadPasswordJob(kKeyringService);
    job->setInsecureFallback(false);
    job->setKey(QStringLiteral("disponibilidade"));
    const KeyringAnswer answer = runJob(job, false);
    if (answer.finished && (answer.error == QKeychain::NoError || answer.error == QKeychain::EntryNotFound))
        state = 1;
    return state == 1;
}

// Time-out, missing entry and denial all become "no password", so the chain moves on instead of
// failing.
Result<QString> KeyringPasswordSource::password(const PasswordRequest &request)
{
    const QString serial = normalizedSerial(request.serial);
    if (serial.isEmpty() || request.retry)
        return noPassword(request);
    auto *job = new QKeychain::ReadPasswordJob(kKeyringService);
    job->setInsecureFallback(false);
    job->setKey(keyringKey(serial));
    KeyringAnswer answer = runJob(job, true);
    if (!answer.finished || answer.error != QKeychain::NoError)
        return noPassword(request);
    return answer.text;
}

// The retry flag is cleared so that this reports what is stored even for a retried request; any
// failure reads as nothing kept.
Result<std::optional<KeptSecret>> KeyringPasswordSource::kept(const PasswordRequest &request)
{
    PasswordRequest first = request;
    first.retry = false;
    Result<QString> answer = password(first);
    if (!answer)
        return std::optional<KeptSecret>();
    return std::optional<KeptSecret>(KeptSecret { *answer, KeptSecret::Place::Keyring, entryName(request.serial) });
}

// The keyring never prompts.
Result<QString> KeyringPasswordSource::ask(const PasswordRequest &request)
{
    return noPassword(request);
}

// For example "kesta, certificado/<SERIAL>", a name that can be shown to the user.
QString KeyringPasswordSource::entryName(const QString &serial)
{
    return QStringLiteral("%1, %2").arg(kKeyringService, keyringKey(normalizedSerial(serial)));
}

// Failures are only logged; the caller is not told and the session copy is unaffected.
void KeyringPasswordSource::remember(const QString &serial, const QString &password)
{
    const QString key = normalizedSerial(serial);
    if (key.isEmpty())
        return;
    auto *job = new QKeychain::WritePasswordJob(kKeyringService);
    job->setInsecureFallback(false);
    job->setKey(keyringKey(key));
    job->setTextData(password);
    const KeyringAnswer answer = runJob(job, false);
    if (!answer.finished || answer.error != QKeychain::NoError)
        qWarning("kesta: could not keep a password in the keyring (error %d)", int(answer.error));
}

// The result is ignored, so forgetting an entry that does not exist is harmless.
void KeyringPasswordSource::forget(const QString &serial)
{
    const QString key = normalizedSerial(serial);
    if (key.isEmpty())
        return;
    auto *job = new QKeychain::DeletePasswordJob(kKeyringService);
    job->setInsecureFallback(false);
    job->setKey(keyringKey(key));
    (void)runJob(job, false);
}

// ---------------------------------------------------------------------------------------------

FilePasswordSource::FilePasswordSource(QString path)
    : m_path(std::move(path))
{
}

namespace {

// Opens the password file and checks it on the open descriptor: a regular file of this user that
// nobody else may read or write. Returns the descriptor or an error.
Result<int> openPasswordFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW refuses a symbolic link as the last component, and the checks below run on this
    // descriptor, so the file checked is the file read.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return makeError(QStringLiteral("cert.password.file"),
                         QStringLiteral("Não foi possível abrir o arquivo de senhas dos certificados: %1").arg(path),
                         QString::fromLocal8Bit(std::strerror(errno)));
    }
    // Mode 0600 or 0400 passes, while 0640 or 0604 is refused because any group or other bit is
    // set.
    struct stat st = {};
    QString problem;
    if (::fstat(fd, &st) != 0)
        problem = QString::fromLocal8Bit(std::strerror(errno));
    else if (!S_ISREG(st.st_mode))
        problem = QStringLiteral("não é um arquivo comum");
    else if (st.st_uid != ::geteuid())
        problem = QStringLiteral("pertence a outro usuário");
    else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        problem = QStringLiteral("outros usuários têm acesso a ele; use chmod 600");
    if (!problem.isEmpty()) {
        ::close(fd);
        return makeError(QStringLiteral("cert.password.file"),
                         QStringLiteral("O arquivo de senhas dos certificados foi recusado: %1 (%2)").arg(path, problem));
    }
    return fd;
}

} // namespace

// Validates the file the same way kept() does, without reading it.
Status FilePasswordSource::checkFile(const QString &path)
{
    Result<int> fd = openPasswordFile(path);
    if (!fd)
        return fd.error();
    ::close(*fd);
    return {};
}

// Reopened and reread on every call, so edits to the file take effect at once.
Result<std::optional<KeptSecret>> FilePasswordSource::kept(const PasswordRequest &request)
{
    Result<int> fd = openPasswordFile(m_path);
    if (!fd)
        return fd.error();
    QByteArray content;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(*fd, buf, sizeof buf);
        if (n <= 0)
            break;
        content.append(buf, n);
        // Reading stops after the chunk that crosses 1 MiB; whatever follows is ignored.
        if (content.size() > 1024 * 1024)
            break;
    }
    std::memset(buf, 0, sizeof buf);
    ::close(*fd);

    const QString serial = normalizedSerial(request.serial);
    const bool mail = serial.startsWith(kMailPrefix);
    std::optional<QString> exact, any;
    // Each line is KEY=value. The key is normalised, and the value is everything after the first
    // '=' with nothing trimmed. Lines that begin with '#' after trimming, and lines with no '=' or
    // an empty key, are skipped. When a key repeats, the later line wins.
    for (const QByteArray &rawLine : content.split('\n')) {
        QByteArray line = rawLine;
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype eq = line.indexOf('=');
        if (line.trimmed().startsWith('#') || eq <= 0)
            continue;
        const QString key = normalizedSerial(QString::fromUtf8(line.left(eq)));
        const QString value = QString::fromUtf8(line.mid(eq + 1));
        // For a mail id the fallback key is "EMAIL"; for a certificate it is "*", except for a
        // PIN.
        if (!serial.isEmpty() && key == serial)
            exact = value;
        else if (mail ? key == QLatin1String("EMAIL") : (key == QLatin1String("*") && !request.pin))
            any = value; // "*" never answers for the mail account nor a token's PIN, nor "EMAIL" for a certificate
        line.fill('\0');
    }
    wipe(content);
    // An exact key beats the fallback wherever each appears in the file.
    std::optional<QString> found = exact ? exact : any;
    if (!found)
        return std::optional<KeptSecret>();
    return std::optional<KeptSecret>(KeptSecret { *found, KeptSecret::Place::File, m_path });
}

Result<QString> FilePasswordSource::ask(const PasswordRequest &request)
{
    return noPassword(request);
}

// A retry never answers from the file, whose value is what just failed.
Result<QString> FilePasswordSource::password(const PasswordRequest &request)
{
    if (request.retry)
        return noPassword(request);
    Result<std::optional<KeptSecret>> found = kept(request);
    // An unreadable or refused file is an error, unlike a file with no matching line.
    if (!found)
        return found.error();
    if (!*found)
        return noPassword(request);
    return (*found)->value;
}

// ---------------------------------------------------------------------------------------------

DefaultPasswordSource::DefaultPasswordSource(PasswordPrompt prompt)
    : m_prompt(std::move(prompt))
{
    // The keyring is used unless "certificates/use_keyring" is "0", and only if the service
    // answered when this object was built. Token PINs go there only when "pkcs11/use_keyring" is
    // "1", and a file is consulted only when its path is set.
    const Settings &settings = Settings::instance();
    if (settings.value(QStringLiteral("certificates/use_keyring")) != QLatin1String("0") && KeyringPasswordSource::available())
        m_keyring = std::make_unique<KeyringPasswordSource>();
    m_pinKeyring = settings.value(QStringLiteral("pkcs11/use_keyring")) == QLatin1String("1");
    const QString file = settings.value(QStringLiteral("certificates/password_file"));
    if (!file.isEmpty())
        m_file = std::make_unique<FilePasswordSource>(file);
}

DefaultPasswordSource::~DefaultPasswordSource() = default;

void DefaultPasswordSource::setPrompt(PasswordPrompt prompt)
{
    m_prompt = std::move(prompt);
}

bool DefaultPasswordSource::usesKeyring() const
{
    return bool(m_keyring);
}

// Serials seen in a PIN request, recorded exactly as the request gave them, stay out of the
// keyring unless PIN keeping is enabled.
bool DefaultPasswordSource::keyringFor(const QString &serial) const
{
    return m_keyring && (m_pinKeyring || !m_pins.contains(serial));
}

Result<QString> DefaultPasswordSource::password(const PasswordRequest &request)
{
    // Recorded first so that keyringFor() already treats this serial as a PIN.
    if (request.pin)
        m_pins.insert(request.serial);
    if (!request.retry) {
        Result<QString> kept = m_session.password(request);
        if (kept)
            return kept;
        if (keyringFor(request.serial)) {
            Result<QString> fromKeyring = m_keyring->password(request);
            if (fromKeyring) {
                // Cached in the session so later requests skip the blocking job, and so that
                // remember() then finds holds() true and writes nothing.
                m_session.remember(request.serial, *fromKeyring);
                return fromKeyring;
            }
        }
        if (m_file) {
            Result<QString> fromFile = m_file->password(request);
            if (fromFile || fromFile.error().code != QLatin1String("cert.password.none"))
                return fromFile; // a refused file is reported, not silently passed over
        }
    }
    // Reached on a retry or when no stored place answered.
    return askPrompt(m_prompt, request);
}

// Same order as password() but never prompts; an error from any place stops the search and is
// returned.
Result<std::optional<KeptSecret>> DefaultPasswordSource::kept(const PasswordRequest &request)
{
    if (request.pin)
        m_pins.insert(request.serial);
    Result<std::optional<KeptSecret>> found = m_session.kept(request);
    if (!found || *found)
        return found;
    if (keyringFor(request.serial)) {
        found = m_keyring->kept(request);
        if (!found || *found)
            return found;
    }
    if (m_file)
        return m_file->kept(request);
    return std::optional<KeptSecret>();
}

// Always prompts, even when a place holds a password.
Result<QString> DefaultPasswordSource::ask(const PasswordRequest &request)
{
    if (request.pin)
        m_pins.insert(request.serial);
    return askPrompt(m_prompt, request);
}

// Only the session copy goes; a keyring entry survives.
void DefaultPasswordSource::forgetInSession(const QString &serial)
{
    m_session.forget(serial);
}

void DefaultPasswordSource::remember(const QString &serial, const QString &password)
{
    // What the session keeps came from the keyring or was written there when it was kept: each load
    // of the certificate would otherwise rewrite the same entry.
    if (m_session.holds(serial, password))
        return;
    m_session.remember(serial, password);
    // A PIN serial is kept only for the session unless PIN keeping is enabled.
    if (keyringFor(serial))
        m_keyring->remember(serial, password);
}

// The keyring entry is deleted only where keyringFor() would also have written it.
void DefaultPasswordSource::forget(const QString &serial)
{
    m_session.forget(serial);
    if (keyringFor(serial))
        m_keyring->forget(serial);
}

} // namespace kesta::companies
