/*
 * Loads certificates and their private keys from PKCS#11 tokens through libp11, with one module
 * per path kept loaded for the life of the process. TokenModule::open hands out that shared
 * module; list() and load() each lock it, read the slots again and walk the end-entity
 * certificates of initialized tokens. load() finds the certificate for a key and logs in when the
 * token requires it. A kept PIN is tried at most once, following PinRefusals, and then up to three
 * PINs are asked of a person. The certificate, key and authority certificates are wrapped in a
 * TokenCertificate. A shared counter of live TokenCertificates stops a refresh from releasing the
 * slots their keys point into.
 */
#include "companies/tokenstore.h"

#include "common/secrets.h"
#include "common/settings.h"
#include "companies/pinrefusals.h"
#include "companies/x509util.h"

#include <QFileInfo>
#include <QHash>

#include <libp11.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>

namespace kesta::companies {

using detail::PkeyPtr;
using detail::X509Ptr;

namespace {

// PKCS#11 return values the messages tell apart.
constexpr unsigned long kDeviceError = 0x30;
constexpr unsigned long kDeviceRemoved = 0x32;
constexpr unsigned long kPinIncorrect = 0xA0;
constexpr unsigned long kPinInvalid = 0xA1;
constexpr unsigned long kPinLenRange = 0xA2;
constexpr unsigned long kPinLocked = 0xA4;
constexpr unsigned long kSessionClosed = 0xB0;
constexpr unsigned long kTokenNotPresent = 0xE0;

// p11-kit's proxy module, where this system's p11-kit puts it.
const QString kProxyModule = QStringLiteral(KESTA_P11_KIT_PROXY);

// Reads at most max bytes, then trims surrounding blanks; a null pointer gives an empty string.
QString text(const char *s, int max = 64)
{
    return s ? QString::fromUtf8(s, int(qstrnlen(s, max))).trimmed() : QString();
}

Error tokenError(const QString &message, const QString &detail = {})
{
    return makeError(QStringLiteral("cert.token"), message, detail);
}

// what is the certificate holder's name as the message shows it.
Error tokenAbsent(const QString &what)
{
    return makeError(
        QStringLiteral("cert.token.absent"),
        QStringLiteral("O token ou cartão do certificado digital %1 não está conectado. Conecte-o e tente de novo.").arg(what));
}

// The reason of the last PKCS#11 failure (the library records the module's return value), emptying
// the error queue.
unsigned long lastReturnValue(QString *detail)
{
    const unsigned long e = ERR_peek_last_error();
    *detail = detail::openSslErrors();
    // Gives 0 when the queue was empty, which matches none of the constants above, so callers fall
    // through to their generic message.
    return e ? (unsigned long)ERR_GET_REASON(e) : 0;
}

// What the token's flags say about its PIN, for the message of a refused one.
QString pinState(const PKCS11_TOKEN *token)
{
    // The checks go from most to least severe, so only one sentence is added. Each sentence starts
    // with a space because it is appended to another message.
    if (!token)
        return {};
    if (token->userPinLocked)
        return QStringLiteral(" O PIN está bloqueado: desbloqueie-o com o PUK no programa do fabricante do token.");
    if (token->userPinFinalTry)
        return QStringLiteral(" Resta apenas uma tentativa antes de o PIN ser bloqueado.");
    if (token->userPinCountLow)
        return QStringLiteral(" Restam poucas tentativas antes de o PIN ser bloqueado.");
    return {};
}

Error pinLocked(const QString &tokenLabel, const PKCS11_TOKEN *token)
{
    return makeError(QLatin1String(pinerror::Locked),
                     QStringLiteral("O PIN do token %1 está bloqueado.").arg(tokenLabel) + pinState(token));
}

// Where a kept PIN was found, as the user finds it; never the PIN.
QString keptPlace(const KeptSecret &secret, const QString &serial)
{
    // A file entry is named by the serial because password file lines are keyed by serial; a
    // keyring entry is named by its entry name.
    switch (secret.place) {
    case KeptSecret::Place::File:
        return QStringLiteral("linha \"%1=\" do arquivo de senhas %2").arg(serial, secret.where);
    case KeptSecret::Place::Keyring:
        return QStringLiteral("entrada \"%1\" do chaveiro do sistema").arg(secret.where);
    case KeptSecret::Place::Session:
        break;
    }
    return QStringLiteral("digitado antes nesta sessão");
}

// A certificate whose private key stays on the token. It holds the module so the session is not
// closed while the key is in use. It also holds the shared live counter, so the slots it points
// into are not released.
class TokenCertificate : public LoadedCertificate
{
public:
    TokenCertificate(std::shared_ptr<TokenModule> module, std::shared_ptr<std::atomic<int>> live, X509Ptr cert, PkeyPtr key,
                     QList<X509 *> chain)
        : m_module(std::move(module))
        , m_live(std::move(live))
        , m_cert(std::move(cert))
        , m_key(std::move(key))
        , m_chain(std::move(chain))
    {
        m_info = detail::describe(m_cert.get());
        m_info.kind = QStringLiteral("A3");
        // Counted as live from construction until destruction; refresh() leaves the slots alone
        // while the count is above zero.
        ++*m_live;
    }
    ~TokenCertificate() override
    {
        for (X509 *c : std::as_const(m_chain))
            X509_free(c);
        // The key is released before the count drops, so the slots it belongs to are still held
        // when it goes.
        m_key.reset();
        --*m_live;
    }

    const CertificateInfo &info() const override { return m_info; }
    x509_st *x509() const override { return m_cert.get(); }
    evp_pkey_st *privateKey() const override { return m_key.get(); }

    QByteArray der() const override { return detail::derOf(m_cert.get()); }

    Status configureTls(ssl_ctx_st *ctx) const override
    {
        // Stale errors are cleared so that openSslErrors() reports only the failures of this call.
        ERR_clear_error();
        // Chain certificates left in the context from an earlier certificate are cleared first.
        // Once ok is false, the remaining chain certificates are not added.
        bool ok = SSL_CTX_use_certificate(ctx, m_cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, m_key.get()) == 1
            && SSL_CTX_clear_chain_certs(ctx) == 1;
        for (X509 *extra : m_chain)
            ok = ok && SSL_CTX_add1_chain_cert(ctx, extra) == 1;
        if (!ok) {
            return makeError(QStringLiteral("cert.tls"), QStringLiteral("Não foi possível usar o certificado digital na conexão segura."),
                             detail::openSslErrors());
        }
        return {};
    }

private:
    std::shared_ptr<TokenModule> m_module; // keeps the token's session open
    // Counter shared with the module's Private; incremented in the constructor and decremented in
    // the destructor.
    std::shared_ptr<std::atomic<int>> m_live;
    X509Ptr m_cert;
    PkeyPtr m_key;
    // References taken with X509_up_ref in load(); each one is freed in the destructor.
    QList<X509 *> m_chain;
    CertificateInfo m_info;
};

// The trust list is skipped in every walk, so authorities from it are never listed or put into a
// chain.
bool isTrustList(const PKCS11_TOKEN *token)
{
    // p11-kit's list of trusted authorities shows as a token of its own.
    return text(token->model).startsWith(QLatin1String("p11-kit-trust")) || text(token->manufacturer) == QLatin1String("PKCS#11 Kit");
}

} // namespace

// "nenhum" or "none", in any case, turns tokens off. With no setting, the p11-kit proxy is used
// when that file exists, and otherwise an empty path is returned.
QString pkcs11Module()
{
    const QString configured = Settings::instance().value(QStringLiteral("pkcs11/module")).trimmed();
    if (configured.compare(QLatin1String("nenhum"), Qt::CaseInsensitive) == 0
        || configured.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return {};
    if (!configured.isEmpty())
        return configured;
    return QFileInfo::exists(kProxyModule) ? kProxyModule : QString();
}

// The mutex serializes list() and load() on one module. The slot list and count are owned here and
// released in the module's destructor.
struct TokenModule::Private
{
    std::mutex mutex;
    QString path;
    PKCS11_CTX *ctx = nullptr;
    PKCS11_SLOT *slotList = nullptr;
    unsigned int slotCount = 0;
    std::weak_ptr<TokenModule> self;
    // Certificates handed out and still in use: their keys point into the slots read last.
    std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);

    // Reads the slots again (tokens plugged in or taken out since), unless a certificate handed out is
    // still in use: its key belongs to the slots read last, which must stay.
    Status refresh()
    {
        // While a certificate is live, the slots read last are kept. Tokens plugged in or taken
        // out are then not seen until every certificate handed out is released.
        if (*live > 0 && slotList)
            return {};
        ERR_clear_error();
        // The old slots are released before enumerating again, and the fields are cleared so that
        // a failed enumeration leaves no dangling list.
        if (slotList)
            PKCS11_release_all_slots(ctx, slotList, slotCount);
        slotList = nullptr;
        slotCount = 0;
        if (PKCS11_enumerate_slots(ctx, &slotList, &slotCount) < 0) {
            QString detail;
            lastReturnValue(&detail);
            return tokenError(QStringLiteral("Não foi possível ler os tokens e cartões de certificado digital."), detail);
        }
        return {};
    }

    template <typename F> void forEachCertificate(F &&visit)
    {
        // The visitor gets the slot, the certificate and the token's whole certificate array,
        // which load() uses to gather the chain. Returning false stops the whole walk. A token
        // whose certificates cannot be read is skipped with its error cleared.
        for (unsigned int i = 0; i < slotCount; ++i) {
            PKCS11_SLOT *slot = &slotList[i];
            PKCS11_TOKEN *token = slot->token;
            if (!token || !token->initialized || isTrustList(token))
                continue;
            PKCS11_CERT *certs = nullptr;
            unsigned int count = 0;
            if (PKCS11_enumerate_certs(token, &certs, &count) < 0) {
                ERR_clear_error();
                continue;
            }
            for (unsigned int c = 0; c < count; ++c) {
                if (certs[c].x509 && !visit(slot, &certs[c], certs, count))
                    return;
            }
        }
    }
};

TokenModule::TokenModule(std::unique_ptr<Private> p)
    : d(std::move(p))
{
}

TokenModule::~TokenModule()
{
    if (d->ctx) {
        if (d->slotList)
            PKCS11_release_all_slots(d->ctx, d->slotList, d->slotCount);
        PKCS11_CTX_unload(d->ctx);
        PKCS11_CTX_free(d->ctx);
    }
}

// Returns the same module for the same path every time, so all callers share one context, one slot
// list and one live counter.
Result<std::shared_ptr<TokenModule>> TokenModule::open(const QString &path)
{
    static std::mutex mutex;
    // Loaded once and kept for the life of the process: never unloaded at exit, when the module's own
    // libraries may already be gone.
    static auto &modules = *new QHash<QString, std::shared_ptr<TokenModule>>;
    std::lock_guard<std::mutex> lock(mutex);
    // The cache is checked before the path, so a module already loaded is returned even if its
    // file has gone since.
    if (auto it = modules.constFind(path); it != modules.constEnd())
        return *it;
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return tokenError(QStringLiteral("Módulo PKCS#11 não encontrado: %1").arg(path));
    auto p = std::make_unique<Private>();
    p->path = path;
    p->ctx = PKCS11_CTX_new();
    ERR_clear_error();
    // On a failed load the context is freed here, and nothing is cached, so a later call tries the
    // path again.
    if (!p->ctx || PKCS11_CTX_load(p->ctx, QFile::encodeName(path).constData()) < 0) {
        QString detail;
        lastReturnValue(&detail);
        if (p->ctx)
            PKCS11_CTX_free(p->ctx);
        p->ctx = nullptr;
        return tokenError(QStringLiteral("Não foi possível carregar o módulo PKCS#11 %1.").arg(path), detail);
    }
    std::shared_ptr<TokenModule> module(new TokenModule(std::move(p)));
    // self lets load() hand each TokenCertificate a shared owner of this module without a
    // reference cycle.
    module->d->self = module;
    modules.insert(path, module);
    return module;
}

// Lists each end-entity certificate on the connected tokens with its PEM. No login is needed, so
// no PIN is asked.
Result<QList<TokenCertificateInfo>> TokenModule::list()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (Status s = d->refresh(); !s)
        return s.error();
    QList<TokenCertificateInfo> out;
    d->forEachCertificate([&](PKCS11_SLOT *slot, PKCS11_CERT *cert, PKCS11_CERT *, unsigned int) {
        // X509_check_ca returns nonzero for authority certificates, which are skipped.
        if (X509_check_ca(cert->x509) != 0)
            return true; // an authority's certificate kept on the token for the chain
        TokenCertificateInfo t;
        t.info = detail::describe(cert->x509);
        t.info.kind = QStringLiteral("A3");
        t.token = text(slot->token->label, 32);
        BIO *bio = BIO_new(BIO_s_mem());
        // If the BIO cannot be made or written, pem stays empty and the certificate is still
        // listed.
        if (bio && PEM_write_bio_X509(bio, cert->x509) == 1) {
            char *data = nullptr;
            const long len = BIO_get_mem_data(bio, &data);
            t.pem = QByteArray(data, int(len));
        }
        BIO_free(bio);
        out << t;
        return true;
    });
    return out;
}

// key is either a bare serial or "SERIAL_AUTHORITY". The part before the first '_' is used only in
// messages. Every error path drops the chain references gathered so far.
Result<std::shared_ptr<LoadedCertificate>> TokenModule::load(const QString &key, PasswordSource *passwords)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (Status s = d->refresh(); !s)
        return s.error();
    const QString serial = key.section(QLatin1Char('_'), 0, 0);
    PKCS11_SLOT *foundSlot = nullptr;
    PKCS11_CERT *found = nullptr;
    QList<X509 *> chain;
    int matches = 0;
    auto dropChain = [&] {
        for (X509 *c : std::as_const(chain))
            X509_free(c);
        chain.clear();
    };
    // Finds the certificate (and the authorities' certificates beside it) in the slots read last.
    auto locate = [&] {
        // locate() can run twice: here, and again from tryPin after the slots were read again. So
        // it resets everything, including the chain references.
        foundSlot = nullptr;
        found = nullptr;
        matches = 0;
        dropChain();
        d->forEachCertificate([&](PKCS11_SLOT *slot, PKCS11_CERT *cert, PKCS11_CERT *all, unsigned int count) {
            if (X509_check_ca(cert->x509) != 0)
                return true;
            const QString entry = entryKeyOf(cert->x509);
            // For example, key "123" matches certificates keyed "123_A" and "123_B", but key
            // "123_A" matches only "123_A".
            if (entry != key && entry.section(QLatin1Char('_'), 0, 0) != key)
                return true;
            ++matches;
            foundSlot = slot;
            found = cert;
            // When several certificates match, the chain kept is that of the last match; it is
            // dropped anyway when matches > 1.
            dropChain();
            for (unsigned int i = 0; i < count; ++i) {
                // Each authority certificate beside the match gets its own reference, so it
                // outlives libp11's array; TokenCertificate or dropChain frees it.
                if (all[i].x509 && &all[i] != cert && X509_check_ca(all[i].x509) != 0 && X509_up_ref(all[i].x509) == 1)
                    chain << all[i].x509;
            }
            return true;
        });
    };
    locate();
    if (!found)
        return makeError(QStringLiteral("cert.notfound"),
                         QStringLiteral("Certificado digital de número de série %1 não encontrado.").arg(serial));
    if (matches > 1) {
        dropChain();
        return makeError(
            QStringLiteral("cert.ambiguous"),
            QStringLiteral("Há %1 certificados digitais de número de série %2 nos tokens conectados; use o número com a autoridade "
                           "(SERIE_AUTORIDADE).")
                .arg(matches)
                .arg(serial));
    }
    const CertificateInfo info = detail::describe(found->x509);
    const QString holder = info.holderName.isEmpty() ? info.subject : info.holderName;
    PKCS11_TOKEN *token = foundSlot->token;
    const QString tokenLabel = text(token->label, 32);

    int loggedIn = 0;
    // A failed check of the login state counts as not logged in, so a PIN is still asked for.
    if (token->loginRequired && (PKCS11_is_logged_in(foundSlot, 0, &loggedIn) < 0 || !loggedIn)) {
        // A locked PIN is reported before anything is asked, so no try is spent on it.
        if (token->userPinLocked) {
            dropChain();
            return pinLocked(tokenLabel, token);
        }
        if (!passwords) {
            dropChain();
            return makeError(QStringLiteral("cert.password.none"), QStringLiteral("PIN do token não informado."));
        }
        // request.pin tells the password sources not to answer with a "*" line of the password
        // file.
        PasswordRequest request { info.serial, QStringLiteral("%1 (PIN do token %2)").arg(holder, tokenLabel), false };
        request.pin = true;
        PinRefusals refusals;

        // One try of a PIN. The error's code is pinerror::Wrong when the token refused the PIN itself.
        auto tryPin = [&](const QString &pin) -> Status {
            // Stale errors are cleared so that lastReturnValue reads this login's failure.
            ERR_clear_error();
            QByteArray pinBytes = pin.toUtf8();
            const int rc = PKCS11_login(foundSlot, 0, pinBytes.constData());
            // The UTF-8 copy of the PIN is wiped right after the call, whatever its result.
            secrets::wipe(pinBytes);
            if (rc == 0)
                return {};
            QString detail;
            const unsigned long why = lastReturnValue(&detail);
            // The flags after the refusal say how close the PIN is to being blocked.
            if (*d->live == 0 && d->refresh()) {
                locate();
                if (!found)
                    return tokenAbsent(holder);
            }
            // token is rebound because it may point into the released slot list. Later checks and
            // messages use the flags as they stand after the refusal.
            token = foundSlot->token;
            if (why == kDeviceRemoved || why == kTokenNotPresent || why == kSessionClosed || why == kDeviceError || !token)
                return tokenAbsent(holder);
            // The module's return value or the token's flag can each report the lock.
            if (why == kPinLocked || token->userPinLocked)
                return pinLocked(tokenLabel, token);
            if (why != kPinIncorrect && why != kPinInvalid && why != kPinLenRange)
                return tokenError(QStringLiteral("O token %1 recusou o acesso.").arg(tokenLabel), detail);
            // Only this code lets the callers go on: they ask again or record the refusal. Every
            // other error ends load() at once.
            return makeError(QLatin1String(pinerror::Wrong), QStringLiteral("PIN do token incorreto.") + pinState(token));
        };

        // A PIN kept without a person (this session, the keyring, the password file) is tried at most
        // once, never while the token says its PIN is near to being blocked, and never again once
        // refused until what is kept changes.
        Result<std::optional<KeptSecret>> kept = passwords->kept(request);
        // An error from a store that should have answered ends the load before any PIN is tried.
        if (!kept) {
            dropChain();
            return kept.error();
        }
        QString note; // what became of the kept PIN, for the person asked next or the error
        QString noteCode;
        QString advice; // what to do, when nobody is there to be asked
        bool done = false;
        if (*kept) {
            KeptSecret secret = std::move(**kept);
            // A PIN typed earlier in this session is never recorded as refused; it is only
            // forgotten from the session when the token refuses it.
            const bool stored = secret.place != KeptSecret::Place::Session;
            const QString where = keptPlace(secret, info.serial);
            const QString fix = secret.place == KeptSecret::Place::File ? QStringLiteral(" Corrija essa linha do arquivo.")
                : secret.place == KeptSecret::Place::Keyring
                ? QStringLiteral(" Corrija essa entrada do chaveiro, ou digite o PIN certo no programa, que a substitui.")
                : QString();
            // With few tries left, only a person's PIN is tried until the token accepts one.
            const QString typeOnce = QStringLiteral(" Enquanto o token avisar que restam poucas tentativas, o PIN guardado não é "
                                                    "tentado: digite o PIN uma vez no programa, ou em um terminal com \"kesta-cli "
                                                    "certificados testar %1\".")
                                         .arg(info.serial);
            // Taken from the flags before any try, from the slots read at the start of load().
            const bool nearBlock = token->userPinFinalTry || token->userPinCountLow;
            // A stored PIN whose hash matches a recorded refusal is not sent to the token, so no
            // try is spent on it.
            if (stored && refusals.refused(info.serial, secret.place, secret.value)) {
                noteCode = QLatin1String(pinerror::KeptRefused);
                note = QStringLiteral("O PIN guardado para o certificado %1 (%2) já foi recusado pelo token %3 e não é tentado de novo.")
                           .arg(info.serial, where, tokenLabel);
                advice = fix + (nearBlock ? typeOnce : QString());
            } else if (nearBlock) {
                noteCode = QLatin1String(pinerror::KeptWithheld);
                note = QStringLiteral("O PIN guardado para o certificado %1 (%2) não foi tentado: o token %3 avisa que o PIN está "
                                      "perto de ser bloqueado.")
                           .arg(info.serial, where, tokenLabel);
                advice = typeOnce;
            } else {
                Status tried = tryPin(secret.value);
                if (tried) {
                    // The PIN that worked is remembered through the source, which may also keep it
                    // in the keyring.
                    passwords->remember(info.serial, secret.value);
                    done = true;
                } else if (tried.error().code != QLatin1String(pinerror::Wrong)) {
                    secrets::wipe(secret.value);
                    dropChain();
                    return tried.error();
                } else {
                    // The refused value is forgotten from the session only. The file line or
                    // keyring entry stays until the user changes it; the refusal record stops it
                    // from being tried again meanwhile.
                    passwords->forgetInSession(info.serial);
                    if (stored) {
                        // A failure to record the refusal is only logged, and the person is still
                        // asked for the PIN.
                        if (Status st = refusals.record(info.serial, secret.place, secret.value); !st)
                            qWarning("kesta: %s", qPrintable(st.error().fullText()));
                    }
                    noteCode = QLatin1String(pinerror::KeptRefused);
                    note = QStringLiteral("O token %1 recusou o PIN guardado para o certificado %2 (%3), que não será tentado de novo.")
                               .arg(tokenLabel, info.serial, where);
                    // The flags here come from tryPin's fresh read, so typeOnce is added when this
                    // refusal has just brought the PIN near to being blocked.
                    advice = fix + (token->userPinFinalTry || token->userPinCountLow ? typeOnce : QString());
                }
            }
            secrets::wipe(secret.value);
        }

        // A person's PIN is tried as the person asks, what the token says about its PIN shown first.
        Error lastWrong;
        // At most three PINs typed by a person, so one call cannot use up a token's tries by
        // itself. The loop is skipped when the kept PIN already worked.
        for (int attempt = 0; attempt < 3 && !done; ++attempt) {
            // The note about the kept PIN is shown only before the first question, because a wrong
            // PIN clears it.
            request.warning = QString(note + pinState(token)).trimmed();
            Result<QString> pin = passwords->ask(request);
            if (!pin) {
                dropChain();
                if (pin.error().code != QLatin1String("cert.password.none"))
                    return pin.error();
                // Declining after a wrong PIN returns that refusal rather than "not informed", so
                // the message tells how close the token is to blocking.
                if (request.retry)
                    return lastWrong;
                // With nobody to ask, the note about the kept PIN, the token's state and the
                // advice are returned under the note's code.
                if (!note.isEmpty())
                    return makeError(noteCode, note + pinState(token) + advice);
                return makeError(QStringLiteral("cert.password.none"),
                                 QStringLiteral("PIN do token %1 não informado. Sem ninguém para digitá-lo, o PIN vem de uma linha "
                                                "\"%2=PIN\" do arquivo de senhas (a linha \"*=\" vale só para certificados A1), "
                                                "ou do chaveiro do sistema com pkcs11/use_keyring=1.")
                                     .arg(tokenLabel, info.serial));
            }
            Status tried = tryPin(*pin);
            if (tried) {
                passwords->remember(info.serial, *pin);
                // A PIN that a person typed and the token accepted clears any refusal recorded for
                // that value, so the same value stored later is tried again.
                refusals.accepted(info.serial, *pin);
                done = true;
            } else if (tried.error().code != QLatin1String(pinerror::Wrong)) {
                secrets::wipe(*pin);
                dropChain();
                return tried.error();
            } else {
                lastWrong = tried.error();
                note.clear();
                request.retry = true;
            }
            secrets::wipe(*pin);
        }
        // Three wrong PINs end here with the last refusal; a fourth is never tried.
        if (!done) {
            dropChain();
            return lastWrong;
        }
    }

    ERR_clear_error();
    // The key is looked up only after the login, because a token may hide private objects until
    // then.
    PKCS11_KEY *tokenKey = PKCS11_find_key(found);
    EVP_PKEY *pkey = tokenKey ? PKCS11_get_private_key(tokenKey) : nullptr;
    if (!pkey) {
        QString detail;
        const unsigned long why = lastReturnValue(&detail);
        dropChain();
        // A token taken out between the login and this point gives the same "not connected"
        // message as elsewhere.
        if (why == kDeviceRemoved || why == kTokenNotPresent || why == kSessionClosed)
            return tokenAbsent(holder);
        return tokenError(QStringLiteral("A chave privada do certificado %1 não foi encontrada no token %2.").arg(holder, tokenLabel),
                          detail);
    }
    // X509Ptr takes ownership, so a reference is added for it; libp11 keeps its own reference for
    // the slot's certificate array.
    X509_up_ref(found->x509);
    return std::shared_ptr<LoadedCertificate>(
        std::make_shared<TokenCertificate>(d->self.lock(), d->live, X509Ptr(found->x509), PkeyPtr(pkey), chain));
}

} // namespace kesta::companies
