/*
 * Stores certificates in a folder. A1 certificates are kept as a re-encrypted PKCS#12 (.p12) plus
 * their public PEM (.crt) under one entry name; A3 certificates are reached through a PKCS#11
 * module and remembered as .a3 PEM files. list() reads the .crt files and then the tokens. load()
 * resolves a serial to one entry, falls back to the token and asks the PasswordSource up to three
 * times. importPkcs12 parses, re-seals and writes both files, and remove() deletes an entry or an
 * .a3 memory. Each of these first renames entries named by the serial alone, so lookups see one
 * naming scheme.
 */
#include "companies/certificatestore.h"

#include "companies/tokenstore.h"

#include "common/paths.h"
#include "common/secrets.h"
#include "companies/x509util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <mutex>
#include <optional>

namespace kesta::companies {

using namespace detail;

namespace {

// A cap on every file read here (.p12, .crt, .a3), checked before the file is read into memory.
constexpr qint64 kMaxPkcs12Size = 1024 * 1024;
// The PBKDF2 iteration count used both for encryption and for the MAC when sealing.
constexpr int kPkcs12Iterations = 10000;

// These deleters let unique_ptr free OpenSSL objects on every return path; ChainFree also frees
// each certificate in the stack.
struct P12Free
{
    void operator()(PKCS12 *p) const { PKCS12_free(p); }
};
struct BioFree
{
    void operator()(BIO *p) const { BIO_free(p); }
};
struct ChainFree
{
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using P12Ptr = std::unique_ptr<PKCS12, P12Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ChainPtr = std::unique_ptr<STACK_OF(X509), ChainFree>;

// The load and import loops compare against this code to tell a wrong password from any other
// failure.
const QString kWrongPassword = QStringLiteral("cert.password.wrong");

// Owns the certificate, key and extra certificates of one parsed PKCS#12; its info is derived once
// in the constructor and tagged A1.
class Pkcs12Certificate : public LoadedCertificate
{
public:
    Pkcs12Certificate(X509Ptr cert, PkeyPtr key, ChainPtr chain)
        : m_cert(std::move(cert))
        , m_key(std::move(key))
        , m_chain(std::move(chain))
    {
        m_info = describe(m_cert.get());
        m_info.kind = QStringLiteral("A1");
    }

    const CertificateInfo &info() const override { return m_info; }
    x509_st *x509() const override { return m_cert.get(); }
    evp_pkey_st *privateKey() const override { return m_key.get(); }
    STACK_OF(X509) * chain() const { return m_chain.get(); }

    QByteArray der() const override { return derOf(m_cert.get()); }

    Status configureTls(ssl_ctx_st *ctx) const override
    {
        ERR_clear_error();
        // Each step runs only if the previous one succeeded; clearing the chain first keeps
        // certificates from an earlier configuration of the same context out of it.
        bool ok = SSL_CTX_use_certificate(ctx, m_cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, m_key.get()) == 1
            && SSL_CTX_check_private_key(ctx) == 1 && SSL_CTX_clear_chain_certs(ctx) == 1;
        // An extra certificate equal to the leaf is skipped so it is not sent twice; add1 takes
        // its own reference, so the stack stays owned here.
        for (int i = 0; ok && m_chain && i < sk_X509_num(m_chain.get()); ++i) {
            X509 *extra = sk_X509_value(m_chain.get(), i);
            if (X509_cmp(extra, m_cert.get()) != 0)
                ok = SSL_CTX_add1_chain_cert(ctx, extra) == 1;
        }
        if (!ok) {
            return makeError(QStringLiteral("cert.tls"), QStringLiteral("Não foi possível usar o certificado digital na conexão segura."),
                             openSslErrors());
        }
        return {};
    }

private:
    X509Ptr m_cert;
    PkeyPtr m_key;
    ChainPtr m_chain;
    CertificateInfo m_info;
};

bool validSerialText(const QString &serial)
{
    // Accepts 1 to 128 upper-case hex digits, optionally followed by '_' and exactly 16 hex
    // digits. Example: "0A1B" and "0A1B_0123456789ABCDEF" pass; "0a1b" and "0A1B_12" fail.
    static const QRegularExpression hex(QStringLiteral("^[0-9A-F]{1,128}(_[0-9A-F]{16})?$"));
    return hex.match(serial).hasMatch();
}

Error wrongPassword()
{
    return makeError(kWrongPassword, QStringLiteral("Senha do certificado digital incorreta."));
}

Error notFound(const QString &serial)
{
    return makeError(QStringLiteral("cert.notfound"),
                     QStringLiteral("Certificado digital de número de série %1 não encontrado.").arg(serial));
}

Error ambiguous(const QString &serial, int count)
{
    return makeError(QStringLiteral("cert.ambiguous"),
                     QStringLiteral("Há %1 certificados digitais de número de série %2, de autoridades certificadoras diferentes; "
                                    "remova o que não for usado.")
                         .arg(count)
                         .arg(serial));
}

// Two authorities may give the same serial: an entry of the store is named "<SERIAL>_<ISSUER>", ISSUER
// being the first 16 hex digits of the SHA-256 of the issuer's name (DER). Stores of older versions
// named entries by the serial alone; they are renamed when the store is used.
QString issuerKey(X509 *cert)
{
    // Because der starts null, i2d allocates the buffer itself, and it is freed right after
    // hashing; an empty return means the name could not be encoded.
    unsigned char *der = nullptr;
    const int len = i2d_X509_NAME(X509_get_issuer_name(cert), &der);
    if (len <= 0)
        return {};
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(der, size_t(len), md);
    OPENSSL_free(der);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md), 8).toHex().toUpper());
}

// The A3 certificates seen on a token are remembered as "<SERIAL>_<ISSUER>.a3" (the public certificate,
// PEM), so that one whose token is not connected is still listed, as absent.
QStringList a3EntriesFor(const QString &folder, const QString &key)
{
    const QDir dir(folder);
    QStringList out;
    // A key with '_' matches only its own .a3 file; a bare serial matches "SERIAL_*.a3" for every
    // issuer. The ".a3" suffix is chopped so that entry names are returned.
    for (const QString &name : dir.entryList({key.contains(QLatin1Char('_')) ? key + QStringLiteral(".a3") : key + QStringLiteral("_*.a3")}, QDir::Files, QDir::Name))
        out << name.chopped(3);
    return out;
}

QString serialPart(const QString &entry)
{
    // The text before the first '_'; a bare serial comes back whole.
    return entry.section(QLatin1Char('_'), 0, 0);
}

Result<QByteArray> readSmallFile(const QString &path, qint64 limit);

// Renames the entries an older version named by the serial alone.
void renameLegacyEntries(const QString &folder)
{
    const QDir dir(folder);
    if (!dir.exists())
        return;
    const QStringList crts = dir.entryList({QStringLiteral("*.crt")}, QDir::Files, QDir::Name);
    for (const QString &name : crts) {
        const QString base = name.chopped(4);
        // Names that already hold '_' are in the current form and are left alone.
        if (base.contains(QLatin1Char('_')))
            continue;
        Result<QByteArray> pem = readSmallFile(dir.filePath(name), kMaxPkcs12Size);
        if (!pem)
            continue;
        BioPtr bio(BIO_new_mem_buf(pem->constData(), int(pem->size())));
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert)
            continue;
        const QString key = issuerKey(cert.get());
        if (key.isEmpty())
            continue;
        const QString target = base + QLatin1Char('_') + key;
        // Never overwrites: when the target entry already exists, the bare-named files stay as
        // they are.
        if (QFileInfo::exists(dir.filePath(target + QStringLiteral(".p12"))) || QFileInfo::exists(dir.filePath(target + QStringLiteral(".crt"))))
            continue;
        // The key first: an entry is found by its .p12; a .crt left under the old name is renamed next time.
        if (QFileInfo::exists(dir.filePath(base + QStringLiteral(".p12")))
            && !QFile::rename(dir.filePath(base + QStringLiteral(".p12")), dir.filePath(target + QStringLiteral(".p12"))))
            continue;
        QFile::rename(dir.filePath(name), dir.filePath(target + QStringLiteral(".crt")));
    }
}

// The entries (base names) a serial names: "SERIAL_ISSUER" names one; a bare serial names every entry
// of that serial (and an entry of an older version that could not be renamed).
QStringList entriesFor(const QString &folder, const QString &key)
{
    const QDir dir(folder);
    // With an issuer part the key names exactly one entry, which is present when either of its
    // files exists.
    if (key.contains(QLatin1Char('_')))
        return QFileInfo::exists(dir.filePath(key + QStringLiteral(".p12"))) || QFileInfo::exists(dir.filePath(key + QStringLiteral(".crt")))
            ? QStringList{key}
            : QStringList{};
    QStringList out;
    for (const QString &name : dir.entryList({key + QStringLiteral("_*.p12"), key + QStringLiteral("_*.crt")}, QDir::Files, QDir::Name)) {
        const QString base = name.chopped(4);
        // A .p12 and its .crt give one base name, not two.
        if (serialPart(base) == key && !out.contains(base))
            out << base;
    }
    // A bare-named entry counts as well, so one renamed entry plus one left bare makes two, and
    // load() reports ambiguity.
    if (QFileInfo::exists(dir.filePath(key + QStringLiteral(".p12"))) || QFileInfo::exists(dir.filePath(key + QStringLiteral(".crt"))))
        out << key;
    return out;
}

Result<QByteArray> readSmallFile(const QString &path, qint64 limit)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return makeError(QStringLiteral("cert.file"), QStringLiteral("Não foi possível ler o arquivo %1.").arg(path), f.errorString());
    }
    // The size comes from file metadata before any read; an open failure carries the system's
    // error text.
    if (f.size() > limit)
        return makeError(QStringLiteral("cert.file"), QStringLiteral("O arquivo %1 é grande demais para um certificado.").arg(path));
    return f.readAll();
}

Status writePrivateFile(const QString &path, const QByteArray &data)
{
    // Unbuffered: a write the disk refuses shows at write() (commit() does not report a failed flush).
    QSaveFile f(path);
    // QSaveFile writes to a temporary file and replaces the target only on commit(), so a failed
    // write leaves the previous file in place; owner-only permissions are requested before any
    // data is written.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || f.write(data) != data.size()
        || !f.commit()) {
        return makeError(QStringLiteral("cert.store.write"), QStringLiteral("Não foi possível gravar o certificado em %1.").arg(path),
                         f.errorString());
    }
    return {};
}

// The PKCS#12 re-encrypted for the store: AES-256-CBC with PBKDF2 for the key and the certificates,
// HMAC-SHA256 for the integrity check, under the password the file came with.
Result<QByteArray> modernPkcs12(const QString &password, const Pkcs12Certificate &cert)
{
    QByteArray pw = password.toUtf8();
    // The UTF-8 copy is wiped when the function returns, on every path.
    const secrets::WipeOnExit wipePw(pw);
    ERR_clear_error();
    // A mac_iter of -1 makes PKCS12_create omit its own MAC, so PKCS12_set_mac adds the SHA-256
    // one with the same iterations; a null salt of length 0 lets OpenSSL choose a random default
    // salt.
    P12Ptr p12(PKCS12_create(pw.constData(), nullptr, cert.privateKey(), cert.x509(), cert.chain(), NID_aes_256_cbc, NID_aes_256_cbc,
                             kPkcs12Iterations, -1, 0));
    if (!p12 || PKCS12_set_mac(p12.get(), pw.constData(), -1, nullptr, 0, kPkcs12Iterations, EVP_sha256()) != 1) {
        return makeError(QStringLiteral("cert.store.encrypt"), QStringLiteral("Não foi possível proteger o certificado para guardá-lo."),
                         openSslErrors());
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (i2d_PKCS12_bio(bio.get(), p12.get()) != 1)
        return makeError(QStringLiteral("cert.store.encrypt"), QStringLiteral("Não foi possível proteger o certificado para guardá-lo."),
                         openSslErrors());
    char *data = nullptr;
    // The pointer refers to the BIO's buffer; the QByteArray copies it before the BIO is freed.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(len));
}

QByteArray pemOf(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(len));
}

Result<std::shared_ptr<Pkcs12Certificate>> parsePkcs12(const QByteArray &data, const QString &password)
{
    // Providers are loaded first so that files sealed with legacy algorithms can be decrypted.
    ensureOpenSslProviders();
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(data.constData(), int(data.size())));
    P12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
    // Any decode failure is reported as a format error, and the OpenSSL error queue is discarded.
    if (!p12) {
        ERR_clear_error();
        return makeError(QStringLiteral("cert.pkcs12.format"),
                         QStringLiteral("O arquivo não é um certificado digital PKCS#12 (.pfx ou .p12) válido."));
    }
    QByteArray pw = password.toUtf8();
    const secrets::WipeOnExit wipePw(pw);
    const char *pass = pw.constData();
    // Without a MAC nothing is checked here; a wrong password then shows as a PKCS12_parse failure
    // (cert.pkcs12.read), not as cert.password.wrong.
    if (PKCS12_mac_present(p12.get())) {
        if (PKCS12_verify_mac(p12.get(), pass, -1) != 1) {
            // An empty password may have been applied as "no password".
            if (!pw.isEmpty() || PKCS12_verify_mac(p12.get(), nullptr, 0) != 1) {
                ERR_clear_error();
                return wrongPassword();
            }
            // The MAC matched with no password, so parsing uses a null password too.
            pass = nullptr;
        }
    }
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *ca = nullptr;
    const int parsed = PKCS12_parse(p12.get(), pass, &key, &cert, &ca);
    // Each result is wrapped at once, so whatever PKCS12_parse handed back is freed even when it
    // failed partway.
    PkeyPtr keyPtr(key);
    X509Ptr certPtr(cert);
    ChainPtr chainPtr(ca);
    if (parsed != 1) {
        return makeError(QStringLiteral("cert.pkcs12.read"), QStringLiteral("Não foi possível ler o certificado digital PKCS#12."),
                         openSslErrors());
    }
    if (!keyPtr)
        return makeError(QStringLiteral("cert.pkcs12.nokey"),
                         QStringLiteral("O arquivo não contém a chave privada do certificado digital."));
    if (!certPtr)
        return makeError(QStringLiteral("cert.pkcs12.nocert"), QStringLiteral("O arquivo não contém o certificado da chave privada."));
    // Rejects a file whose key and certificate do not belong together.
    if (X509_check_private_key(certPtr.get(), keyPtr.get()) != 1) {
        ERR_clear_error();
        return makeError(QStringLiteral("cert.pkcs12.mismatch"),
                         QStringLiteral("A chave privada do arquivo não corresponde ao certificado digital."));
    }
    return std::make_shared<Pkcs12Certificate>(std::move(certPtr), std::move(keyPtr), std::move(chainPtr));
}

} // namespace

void ensureOpenSslProviders()
{
    // The lambda runs once per process, even when first calls arrive at the same time.
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading any provider switches the implicit default off, so load both.
        if (!OSSL_PROVIDER_load(nullptr, "legacy"))
            qWarning("kesta: the OpenSSL legacy provider is missing; old PKCS#12 files will not open");
        OSSL_PROVIDER_load(nullptr, "default");
        ERR_clear_error();
    });
}

Result<std::shared_ptr<LoadedCertificate>> loadPkcs12(const QByteArray &data, const QString &password)
{
    auto parsed = parsePkcs12(data, password);
    if (!parsed)
        return parsed.error();
    // The parsed object is returned through its base type; chain() stays reachable only inside
    // this file.
    return std::shared_ptr<LoadedCertificate>(*parsed);
}

Result<CertificateInfo> describePemCertificate(const QByteArray &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        return makeError(QStringLiteral("cert.pem"), QStringLiteral("Certificado digital ilegível."), openSslErrors());
    }
    return describe(cert.get());
}

// ---------------------------------------------------------------------------------------------

FolderCertificateStore::FolderCertificateStore(std::shared_ptr<PasswordSource> passwords, QString folder)
    : m_folder(folder.isEmpty() ? defaultFolder() : std::move(folder))
    , m_passwords(std::move(passwords))
{
}

FolderCertificateStore::~FolderCertificateStore() = default;

QString FolderCertificateStore::defaultFolder()
{
    return QDir(paths::dataDir()).filePath(QStringLiteral("certificados"));
}

QString FolderCertificateStore::folder() const
{
    return m_folder;
}

Status FolderCertificateStore::ensureFolder() const
{
    // mkpath succeeds when the folder already exists; the owner-only mode is set again on each
    // call.
    if (!QDir().mkpath(m_folder)
        || !QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        return makeError(QStringLiteral("cert.store.folder"),
                         QStringLiteral("Não foi possível preparar a pasta de certificados %1.").arg(m_folder));
    }
    return {};
}

// The same SERIAL_ISSUER form that importPkcs12 writes, so a token certificate and its A1 file
// share one name.
QString entryKeyOf(X509 *cert)
{
    return describe(cert).serial + QLatin1Char('_') + issuerKey(cert);
}

Result<QList<CertificateInfo>> FolderCertificateStore::list() const
{
    QList<CertificateInfo> out;
    const QDir dir(m_folder);
    if (!dir.exists()) {
        // A missing folder still lists the live token certificates; no .a3 file can exist there.
        listTokens(out);
        return out;
    }
    renameLegacyEntries(m_folder);
    const QStringList files = dir.entryList({ QStringLiteral("*.crt") }, QDir::Files, QDir::Name);
    for (const QString &name : files) {
        Result<QByteArray> pem = readSmallFile(dir.filePath(name), kMaxPkcs12Size);
        // A .crt that cannot be read stops the whole listing, while one that reads but does not
        // parse is only skipped with a warning.
        if (!pem)
            return pem.error();
        Result<CertificateInfo> info = describePemCertificate(*pem);
        if (!info) {
            qWarning("kesta: unreadable certificate in the store: %s", qPrintable(name));
            continue;
        }
        info->kind = QStringLiteral("A1"); // the folder holds PKCS#12 files only
        out << *info;
    }
    listTokens(out);
    return out;
}

void FolderCertificateStore::listTokens(QList<CertificateInfo> &out) const
{
    QSet<QString> present;
    const QString module = pkcs11Module();
    // Tokens are queried only when a PKCS#11 module is configured; a failure to open or to list is
    // logged, and the remembered entries are still listed.
    if (!module.isEmpty()) {
        auto opened = TokenModule::open(module);
        Result<QList<TokenCertificateInfo>> onTokens = opened ? opened.value()->list() : Result<QList<TokenCertificateInfo>>(opened.error());
        if (!onTokens) {
            qWarning("kesta: %s", qPrintable(onTokens.error().fullText()));
        } else {
            const QDir dir(m_folder);
            for (const TokenCertificateInfo &t : std::as_const(*onTokens)) {
                BioPtr bio(BIO_new_mem_buf(t.pem.constData(), int(t.pem.size())));
                // A null BIO or an unparsable PEM yields no certificate, and that token entry is
                // skipped.
                X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
                if (!cert)
                    continue;
                const QString entry = entryKeyOf(cert.get());
                if (QFileInfo::exists(dir.filePath(entry + QStringLiteral(".p12"))))
                    continue; // the same certificate as an A1 file: that one is used
                // Records the entries seen live, so the loop below does not list them again as
                // absent.
                present.insert(entry);
                out << t.info;
                // Remembered, to be listed as absent while the token is out.
                const QString memory = dir.filePath(entry + QStringLiteral(".a3"));
                // Written once per entry and only when the folder can be prepared; a failed write
                // only logs a warning.
                if (ensureFolder() && !QFileInfo::exists(memory) && !writePrivateFile(memory, t.pem))
                    qWarning("kesta: could not remember the token certificate %s", qPrintable(entry));
            }
        }
    }
    const QDir dir(m_folder);
    for (const QString &name : dir.entryList({QStringLiteral("*.a3")}, QDir::Files, QDir::Name)) {
        const QString entry = name.chopped(3);
        // An .a3 whose entry now has a .p12 is hidden in favour of the A1 file, as above.
        if (present.contains(entry) || QFileInfo::exists(dir.filePath(entry + QStringLiteral(".p12"))))
            continue;
        Result<QByteArray> pem = readSmallFile(dir.filePath(name), kMaxPkcs12Size);
        Result<CertificateInfo> info = pem ? describePemCertificate(*pem) : Result<CertificateInfo>(pem.error());
        if (!info)
            continue;
        info->kind = QStringLiteral("A3");
        info->absent = true;
        out << *info;
    }
}

Result<std::shared_ptr<LoadedCertificate>> FolderCertificateStore::load(const QString &serialText)
{
    // Example: " 0a 1b " gives key and serial "0A1B"; for "0A1B_<16 hex>" the key keeps the issuer
    // part and the serial drops it.
    const QString key = normalizedSerial(serialText);
    if (key.isEmpty() || key == QLatin1String("0"))
        return makeError(QStringLiteral("cert.none"), QStringLiteral("Nenhum certificado digital selecionado."));
    const QString serial = serialPart(key);
    // Text that does not have a serial's shape is answered as not found before any file name is
    // built from it.
    if (!validSerialText(key))
        return notFound(key);
    renameLegacyEntries(m_folder);
    const QStringList entries = entriesFor(m_folder, key);
    // Several entries for a bare serial means several issuers; a SERIAL_ISSUER key would select
    // one of them.
    if (entries.size() > 1)
        return ambiguous(serial, int(entries.size()));
    const QDir dir(m_folder);
    // With no matching entry the key itself is tried; that fails the existence check and the
    // lookup moves to the token.
    const QString entry = entries.isEmpty() ? key : entries.first();
    const QString p12Path = dir.filePath(entry + QStringLiteral(".p12"));
    if (!QFileInfo::exists(p12Path))
        return loadFromToken(key);
    Result<QByteArray> data = readSmallFile(p12Path, kMaxPkcs12Size);
    if (!data)
        return data.error();
    // The prompt's label: the holder name from the .crt, else its subject, else the serial.
    QString label = serial;
    if (Result<QByteArray> pem = readSmallFile(dir.filePath(entry + QStringLiteral(".crt")), kMaxPkcs12Size)) {
        if (Result<CertificateInfo> info = describePemCertificate(*pem))
            label = info->holderName.isEmpty() ? info->subject : info->holderName;
    }
    if (!m_passwords)
        return makeError(QStringLiteral("cert.password.none"), QStringLiteral("Senha do certificado não informada."));

    // retry starts false and turns true after a wrong password, so the source can tell a first
    // request from a repeated one.
    PasswordRequest request { serial, label, false };
    for (int attempt = 0; attempt < 3; ++attempt) {
        Result<QString> password = m_passwords->password(request);
        if (!password)
            return request.retry && password.error().code == QLatin1String("cert.password.none") ? wrongPassword() : password.error();
        auto loaded = parsePkcs12(*data, *password);
        if (loaded) {
            // Compares with the serial part only, so a file whose certificate carries another
            // serial is reported as not found.
            if (loaded->get()->info().serial != serial)
                return notFound(serial);
            m_passwords->remember(serial, *password);
            // The password is remembered first and then its buffer is overwritten with NULs.
            password->fill(QLatin1Char('\0'));
            return std::shared_ptr<LoadedCertificate>(*loaded);
        }
        password->fill(QLatin1Char('\0'));
        if (loaded.error().code != kWrongPassword)
            return loaded.error();
        // A rejected password is forgotten before the next request, which has retry set.
        m_passwords->forget(serial);
        request.retry = true;
    }
    // Three wrong passwords in a row end here.
    return wrongPassword();
}

Result<std::shared_ptr<LoadedCertificate>> FolderCertificateStore::loadFromToken(const QString &key)
{
    // Whether this key was ever seen on a token decides both whether failing to open the module is
    // fatal and whether the absent-token message applies.
    const QStringList remembered = a3EntriesFor(m_folder, key);
    const QString module = pkcs11Module();
    if (!module.isEmpty()) {
        auto opened = TokenModule::open(module);
        if (!opened && !remembered.isEmpty())
            return opened.error();
        if (opened) {
            auto loaded = opened.value()->load(key, m_passwords.get());
            // Only cert.notfound falls through; success or any other token error is returned as it
            // is.
            if (loaded || loaded.error().code != QLatin1String("cert.notfound"))
                return loaded;
        }
    }
    // No file, no token match and nothing remembered: not found.
    if (remembered.isEmpty())
        return notFound(key);
    QString label = serialPart(key);
    if (Result<QByteArray> pem = readSmallFile(QDir(m_folder).filePath(remembered.first() + QStringLiteral(".a3")), kMaxPkcs12Size)) {
        if (Result<CertificateInfo> info = describePemCertificate(*pem))
            label = info->holderName.isEmpty() ? info->subject : info->holderName;
    }
    return makeError(QStringLiteral("cert.token.absent"),
                     QStringLiteral("O token ou cartão do certificado digital %1 não está conectado. Conecte-o e tente de novo.").arg(label));
}

Result<CertificateInfo> FolderCertificateStore::importPkcs12(const QString &path, const QString &password)
{
    // The size, format, password and key-match checks all run before anything is written.
    Result<QByteArray> data = readSmallFile(path, kMaxPkcs12Size);
    if (!data)
        return data.error();
    auto parsed = parsePkcs12(*data, password);
    if (!parsed)
        return parsed.error();
    const Pkcs12Certificate &cert = **parsed;
    const QString serial = cert.info().serial;
    if (!validSerialText(serial))
        return makeError(QStringLiteral("cert.serial"), QStringLiteral("O certificado digital tem um número de série inválido."));
    // Sealing happens before the folder is touched, so a sealing failure leaves the store
    // unchanged.
    Result<QByteArray> sealed = modernPkcs12(password, cert);
    if (!sealed)
        return sealed.error();
    if (Status st = ensureFolder(); !st)
        return st.error();
    // Renaming first turns a bare-named file of this same certificate into the entry replaced
    // below, instead of leaving it as a second entry.
    renameLegacyEntries(m_folder);
    const QString issuer = issuerKey(cert.x509());
    if (issuer.isEmpty())
        return makeError(QStringLiteral("cert.issuer"), QStringLiteral("O certificado digital não tem um emissor legível."));
    // Replaces only the same certificate (same serial and authority), never one of another authority.
    const QString entry = serial + QLatin1Char('_') + issuer;
    const QDir dir(m_folder);
    const QString p12Path = dir.filePath(entry + QStringLiteral(".p12"));
    const QString crtPath = dir.filePath(entry + QStringLiteral(".crt"));
    // A certificate being replaced comes back as it was when the new one cannot be stored whole.
    std::optional<QByteArray> previous;
    // The old .p12 is kept in memory for rollback; if it cannot be read, the import stops before
    // writing anything.
    if (QFileInfo::exists(p12Path)) {
        Result<QByteArray> old = readSmallFile(p12Path, kMaxPkcs12Size);
        if (!old)
            return old.error();
        previous = *old;
    }
    if (Status st = writePrivateFile(p12Path, *sealed); !st)
        return st.error();
    // Both files must be written: when the .crt fails, the .p12 is restored from memory, or
    // removed when it is new, and the rollback's own result is ignored.
    if (Status st = writePrivateFile(crtPath, pemOf(cert.x509())); !st) {
        if (previous)
            (void)writePrivateFile(p12Path, *previous);
        else
            QFile::remove(p12Path);
        return st.error();
    }
    // The password the file came with is remembered under the serial; it also seals the stored
    // copy.
    if (m_passwords)
        m_passwords->remember(serial, password);
    return cert.info();
}

Result<CertificateInfo> FolderCertificateStore::importPkcs12Asking(const QString &path, int attempts)
{
    if (!m_passwords)
        return makeError(QStringLiteral("cert.password.none"), QStringLiteral("Senha do certificado não informada."));
    // The serial is unknown before parsing, so the request carries an empty serial and the file
    // name as its label.
    PasswordRequest request { QString(), QFileInfo(path).fileName(), false };
    Result<CertificateInfo> last = wrongPassword();
    // At least one attempt is made, even when attempts is 0 or less.
    for (int i = 0; i < qMax(1, attempts); ++i) {
        Result<QString> password = m_passwords->password(request);
        if (!password) {
            if (request.retry && password.error().code == QLatin1String("cert.password.none"))
                return last; // nothing more to try: the wrong password is the answer
            return password.error();
        }
        last = importPkcs12(path, *password);
        password->fill(QLatin1Char('\0'));
        // Only a wrong password loops again; success or any other error ends the loop. Example:
        // with attempts 3 and three wrong passwords, the third wrong-password error is returned.
        if (last || last.error().code != kWrongPassword)
            return last;
        request.retry = true;
    }
    return last;
}

Status FolderCertificateStore::remove(const QString &serialText)
{
    const QString key = normalizedSerial(serialText);
    const QString serial = serialPart(key);
    if (!validSerialText(key))
        return notFound(key);
    renameLegacyEntries(m_folder);
    const QStringList entries = entriesFor(m_folder, key);
    // With no .p12/.crt entry, the key is looked up among the .a3 memories.
    if (entries.isEmpty()) {
        // A certificate of a token: only what is remembered of it goes (the token keeps it).
        const QStringList a3 = a3EntriesFor(m_folder, key);
        if (a3.isEmpty())
            return notFound(key);
        if (a3.size() > 1)
            return ambiguous(serial, int(a3.size()));
        if (!QFile::remove(QDir(m_folder).filePath(a3.first() + QStringLiteral(".a3"))))
            return makeError(QStringLiteral("cert.store.remove"), QStringLiteral("Não foi possível remover o certificado digital %1.").arg(serial));
        if (m_passwords)
            m_passwords->forget(serial);
        return {};
    }
    if (entries.size() > 1)
        return ambiguous(serial, int(entries.size()));
    const QDir dir(m_folder);
    const QString p12Path = dir.filePath(entries.first() + QStringLiteral(".p12"));
    const QString crtPath = dir.filePath(entries.first() + QStringLiteral(".crt"));
    // Each file is removed only when it is present; if the .p12 goes but the .crt cannot be
    // removed, the error is returned and the .crt stays.
    if ((QFileInfo::exists(p12Path) && !QFile::remove(p12Path)) || (QFileInfo::exists(crtPath) && !QFile::remove(crtPath))) {
        return makeError(QStringLiteral("cert.store.remove"),
                         QStringLiteral("Não foi possível remover o certificado digital %1.").arg(serial));
    }
    // The password is forgotten under the serial part, the same key that load() and importPkcs12
    // remember it under.
    if (m_passwords)
        m_passwords->forget(serial);
    return {};
}

} // namespace kesta::companies
