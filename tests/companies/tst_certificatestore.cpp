// The folder certificate store: imports (modern and legacy PKCS#12), loading with the key, signing,
// TLS with the loaded certificate, refusals that leave the store as it was, the active certificate.

#include "companies/certificatecontext.h"
#include "companies/certificatestore.h"
#include "support/testcerts.h"
#include "support/testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

using namespace kesta;
using namespace kesta::companies;

namespace {

// Tests FolderCertificateStore end to end. Imports of modern and legacy PKCS#12 files must be
// re-encrypted and written with private permissions, and loading asks for a password through a
// SessionPasswordSource. The loaded key must sign and take part in a real TLS handshake. Each kind
// of refusal must leave the folder byte-for-byte unchanged, and certificates that share a serial
// across authorities, or use older file names, must still be told apart. CertificateContext and
// ScopedCertificate are also covered. init builds a new TestEnv before every test and cleanup
// drops it, and the store folder lives under that environment's data directory. snapshot, modeOf
// and handshake check the results from outside the store, using the filesystem and OpenSSL
// directly. kPassword is the password the test files are imported with.
const QString kPassword = QString::fromLatin1(test::kTestCertPassword);

// A prompt that answers from a list and counts the questions.
struct ScriptedPrompt
{
    // Answers are handed out front first, one per question.
    QStringList answers;
    // Every request is recorded, including those that get no answer, so tests can count questions
    // and inspect retry flags.
    QList<PasswordRequest> asked;
    // The lambda captures this, so the ScriptedPrompt must outlive every source holding the
    // returned function.
    PasswordPrompt fn()
    {
        return [this](const PasswordRequest &r) -> std::optional<QString> {
            asked << r;
            // Running out of answers means declining, which is how `declining` in
            // loadAsksOncePerSession refuses.
            if (answers.isEmpty())
                return std::nullopt;
            return answers.takeFirst();
        };
    }
};

// Every file of a folder with its content hash: "the store is unchanged" means this is equal.
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    // Keys are full paths and values are SHA-256 digests. Hidden files and subfolders are
    // included, so a stray temporary file left by a failed import also makes two snapshots differ.
    // Files that cannot be opened are left out.
    QMap<QString, QByteArray> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            out.insert(path, QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256));
    }
    return out;
}

int modeOf(const QString &path)
{
    struct stat st = {};
    // Keeps only the permission bits, e.g. st_mode 0100600 gives 0600. Returns -1 when stat fails.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // Gives an empty array when the file cannot be opened.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One TLS handshake in memory: a server that demands a client certificate from `clientCa`, and a
// client set up by LoadedCertificate::configureTls. Returns the serial the server saw, or empty.
QString handshake(const LoadedCertificate &cert, const QString &clientCa, QString *failure)
{
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate_file(sctx, test::testCert(QStringLiteral("server.crt")).toUtf8().constData(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(sctx, test::testCert(QStringLiteral("server.key")).toUtf8().constData(), SSL_FILETYPE_PEM);
    // The server trusts only clientCa for client certificates. With the verify mode below, a
    // client certificate from any other authority ends the handshake.
    SSL_CTX_load_verify_locations(sctx, clientCa.toUtf8().constData(), nullptr);
    SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(sctx, TLS1_2_VERSION); // the client certificate is judged in the handshake
    // The client checks the server certificate against the test CA.
    SSL_CTX_load_verify_locations(cctx, test::testCert(QStringLiteral("ca.crt")).toUtf8().constData(), nullptr);
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);

    QString seen;
    // configureTls runs on the client context before SSL_new, because each SSL object takes its
    // certificate and key from the context when it is created.
    const Status configured = cert.configureTls(cctx);
    if (!configured) {
        *failure = configured.error().fullText();
    } else {
        SSL *server = SSL_new(sctx);
        SSL *client = SSL_new(cctx);
        BIO *sbio = nullptr, *cbio = nullptr;
        // A pair of connected memory BIOs joins client and server without sockets; a size of 0
        // selects OpenSSL's default buffer size.
        BIO_new_bio_pair(&sbio, 0, &cbio, 0);
        SSL_set_bio(server, sbio, sbio);
        SSL_set_bio(client, cbio, cbio);
        SSL_set_accept_state(server);
        SSL_set_connect_state(client);
        bool sDone = false, cDone = false, failed = false;
        // Each round steps the client and then the server, at most 100 rounds. WANT_READ and
        // WANT_WRITE only mean the other side has not answered yet; any other error stops the
        // loop.
        for (int i = 0; i < 100 && !(sDone && cDone) && !failed; ++i) {
            for (auto [ssl, done] : { std::pair { client, &cDone }, std::pair { server, &sDone } }) {
                if (*done)
                    continue;
                const int r = SSL_do_handshake(ssl);
                if (r == 1) {
                    *done = true;
                } else {
                    const int e = SSL_get_error(ssl, r);
                    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                        failed = true;
                }
            }
        }
        if (sDone && cDone) {
            // The serial is taken from the certificate the server received. BN_bn2hex writes two
            // uppercase hex digits per byte, so a serial like 0A1B2C3D4E5F6071 keeps its leading
            // zero and compares with info->serial.
            if (X509 *peer = SSL_get1_peer_certificate(server)) {
                char buf[64];
                BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(peer), nullptr);
                char *hex = BN_bn2hex(bn);
                qstrncpy(buf, hex, sizeof buf);
                OPENSSL_free(hex);
                BN_free(bn);
                X509_free(peer);
                seen = QString::fromLatin1(buf);
            }
        } else {
            // On a failed handshake the last queued OpenSSL error text becomes the failure
            // message.
            char buf[256];
            ERR_error_string_n(ERR_peek_last_error(), buf, sizeof buf);
            *failure = QString::fromLatin1(buf);
        }
        SSL_free(server);
        SSL_free(client);
    }
    // Empties OpenSSL's per-thread error queue so errors from this handshake are not read by later
    // OpenSSL calls.
    ERR_clear_error();
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    return seen;
}

} // namespace

// Exercises FolderCertificateStore, CertificateContext and ScopedCertificate on real files, with a
// new test environment for every test function.
class TstCertificateStore : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;

private slots:
    void init()
    {
        m_env = std::make_unique<test::TestEnv>();
        QVERIFY(!test::testCertsDir().isEmpty());
    }
    void cleanup() { m_env.reset(); }

    // The legacy e-CNPJ file holds the same certificate as the modern one, so both rows expect
    // serial 0A1B2C3D4E5F6071.
    void importBothEncryptions_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("serial");
        QTest::newRow("modern e-CNPJ") << "ecnpj.pfx"
                                       << "0A1B2C3D4E5F6071";
        QTest::newRow("legacy RC2-40 e-CNPJ") << "ecnpj-legacy.pfx"
                                              << "0A1B2C3D4E5F6071";
        QTest::newRow("legacy e-CPF") << "ecpf-legacy.pfx"
                                      << "4D00000000000004";
        QTest::newRow("modern bank") << "bank.pfx"
                                     << "5E00000000000005";
    }
    void importBothEncryptions()
    {
        QFETCH(QString, file);
        QFETCH(QString, serial);
        // Listing must work without any password: the source here has none to give.
        auto noSecrets = std::make_shared<SessionPasswordSource>();
        FolderCertificateStore store(noSecrets);
        QCOMPARE(store.folder(), QDir(m_env->dataDir()).filePath(QStringLiteral("certificados")));

        auto imported = store.importPkcs12(test::testCert(file), kPassword);
        QVERIFY2(imported, qPrintable(imported ? QString() : imported.error().fullText()));
        QCOMPARE(imported->serial, serial);

        // A second store over the same folder, built with a new source, sees the entry from disk.
        FolderCertificateStore reopened(std::make_shared<SessionPasswordSource>());
        auto listed = reopened.list();
        QVERIFY(listed);
        QCOMPARE(listed->size(), 1);
        QCOMPARE(listed->first().serial, serial);
        QCOMPARE(listed->first().subject, imported->subject);
        // A listed entry has no kind, while a loaded one reports "A1" (see legacyKeySigns).
        QVERIFY(listed->first().kind.isEmpty());

        // Private folder and files; the key stays encrypted on disk (no PEM key, no plain key bytes).
        QCOMPARE(modeOf(store.folder()), 0700);
        // Entries are named by serial, an underscore and a suffix, with a .p12 file and a .crt
        // file of the same base name.
        const QStringList entries = QDir(store.folder()).entryList({serial + QStringLiteral("_*.p12")}, QDir::Files);
        QCOMPARE(entries.size(), 1);
        const QString p12 = QDir(store.folder()).filePath(entries.first());
        QCOMPARE(modeOf(p12), 0600);
        QCOMPARE(modeOf(p12.chopped(4) + QStringLiteral(".crt")), 0600);
        const QByteArray stored = readAll(p12);
        QVERIFY(!stored.contains("PRIVATE KEY"));
        // Finds the matching PEM key from the data file name: "ecnpj-legacy.pfx" is cut at its
        // first dot to "ecnpj-legacy", loses "-legacy" and becomes "ecnpj.key"; "bank.pfx" becomes
        // "bank.key".
        const QByteArray keyPem
            = readAll(test::testCert(file.section(QLatin1Char('.'), 0, 0).remove(QStringLiteral("-legacy")) + QStringLiteral(".key")));
        BIO *bio = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
        EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        QVERIFY(key);
        unsigned char *der = nullptr;
        const int derLen = i2d_PrivateKey(key, &der);
        EVP_PKEY_free(key);
        const QByteArray keyDer(reinterpret_cast<const char *>(der), derLen);
        OPENSSL_free(der);
        // 64 bytes from the middle of the DER key must not appear in the stored file, which would
        // only happen if the key were written in the clear.
        QVERIFY(!stored.contains(keyDer.mid(derLen / 2, 64)));

        // The stored file is re-sealed with a modern cipher: it opens without the legacy algorithms.
        QProcess info;
        info.setProgram(QStringLiteral("openssl"));
        // The password reaches openssl through the P12PW environment variable (env:P12PW) instead
        // of the command line.
        info.setArguments({ QStringLiteral("pkcs12"), QStringLiteral("-info"), QStringLiteral("-noout"), QStringLiteral("-in"), p12,
                            QStringLiteral("-passin"), QStringLiteral("env:P12PW") });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("P12PW"), kPassword);
        info.setProcessEnvironment(env);
        info.setProcessChannelMode(QProcess::MergedChannels);
        info.start();
        QVERIFY(info.waitForFinished(10000));
        const QByteArray text = info.readAll();
        // The -info output must name AES-256-CBC and neither RC2 nor TripleDES, which holds even
        // for files that arrived as RC2-40.
        QVERIFY2(text.contains("AES-256-CBC") && !text.contains("RC2") && !text.contains("TripleDES"), text.constData());
    }

    // An old RC2-40 file imports, and its key signs what the certificate's public key verifies.
    void legacyKeySigns()
    {
        // The prompt has no answers, so any question would be declined and the load below would
        // fail.
        ScriptedPrompt prompt;
        auto passwords = std::make_shared<SessionPasswordSource>(prompt.fn());
        FolderCertificateStore store(passwords);
        QVERIFY(store.importPkcs12(test::testCert(QStringLiteral("ecnpj-legacy.pfx")), kPassword));
        // A lowercase serial loads the entry stored under the uppercase one.
        auto loaded = store.load(QStringLiteral("0a1b2c3d4e5f6071"));
        QVERIFY2(loaded, qPrintable(loaded ? QString() : loaded.error().fullText()));
        QVERIFY(prompt.asked.isEmpty()); // the import's password was kept for the session
        QCOMPARE((*loaded)->info().kind, QStringLiteral("A1"));
        QCOMPARE((*loaded)->info().cpfCnpj, QStringLiteral("11222333000181"));

        const QByteArray data = "<infEvento Id=\"ID2102101\">assinar</infEvento>";
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        size_t sigLen = 0;
        QVERIFY(EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, (*loaded)->privateKey()) == 1);
        // The first EVP_DigestSign call, with a null buffer, only reports the largest signature
        // size. The second call signs and sets sigLen to the real length, which the truncate below
        // applies.
        QVERIFY(EVP_DigestSign(md, nullptr, &sigLen, reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size())) == 1);
        QByteArray sig(int(sigLen), '\0');
        QVERIFY(EVP_DigestSign(md, reinterpret_cast<unsigned char *>(sig.data()), &sigLen,
                               reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()))
                == 1);
        EVP_MD_CTX_free(md);
        sig.truncate(int(sigLen));

        // Checked by the openssl program against the public key of the PEM certificate.
        QTemporaryDir tmp;
        {
            QFile f(tmp.filePath(QStringLiteral("data")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(data);
            QFile s(tmp.filePath(QStringLiteral("sig")));
            QVERIFY(s.open(QIODevice::WriteOnly));
            s.write(sig);
        }
        QProcess pub;
        // The public key is taken from ecnpj.crt, the plain PEM copy of the same certificate, not
        // from the store.
        pub.start(QStringLiteral("openssl"),
                  { QStringLiteral("x509"), QStringLiteral("-pubkey"), QStringLiteral("-noout"), QStringLiteral("-in"),
                    test::testCert(QStringLiteral("ecnpj.crt")) });
        QVERIFY(pub.waitForFinished(10000));
        {
            QFile p(tmp.filePath(QStringLiteral("pub.pem")));
            QVERIFY(p.open(QIODevice::WriteOnly));
            p.write(pub.readAllStandardOutput());
        }
        QProcess verify;
        verify.setProcessChannelMode(QProcess::MergedChannels);
        verify.start(QStringLiteral("openssl"),
                     { QStringLiteral("dgst"), QStringLiteral("-sha1"), QStringLiteral("-verify"), tmp.filePath(QStringLiteral("pub.pem")),
                       QStringLiteral("-signature"), tmp.filePath(QStringLiteral("sig")), tmp.filePath(QStringLiteral("data")) });
        QVERIFY(verify.waitForFinished(10000));
        QCOMPARE(verify.readAll().trimmed(), QByteArray("Verified OK"));
        QCOMPARE(verify.exitCode(), 0);

        // The DER handed to signatures is the certificate itself.
        QProcess der;
        der.start(QStringLiteral("openssl"),
                  { QStringLiteral("x509"), QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-in"),
                    test::testCert(QStringLiteral("ecnpj.crt")) });
        QVERIFY(der.waitForFinished(10000));
        // The DER kept by the store must equal ecnpj.crt converted to DER by openssl.
        QCOMPARE((*loaded)->der(), der.readAllStandardOutput());
    }

    // Each refusal names its cause and leaves the store exactly as it was.
    void refusalsLeaveStoreUnchanged_data()
    {
        // An empty message column means the message must instead contain the file name, as for a
        // missing file.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("wrong password") << "ecnpj-renewed.pfx"
                                        << "4321"
                                        << "cert.password.wrong"
                                        << "Senha do certificado digital incorreta.";
        // A legacy file opened with an empty password is also reported as a wrong password.
        QTest::newRow("wrong password, legacy") << "ecpf-legacy.pfx"
                                                << ""
                                                << "cert.password.wrong"
                                                << "Senha do certificado digital incorreta.";
        QTest::newRow("not PKCS#12") << "not-pkcs12.pfx"
                                     << "1234"
                                     << "cert.pkcs12.format"
                                     << "O arquivo não é um certificado digital PKCS#12 (.pfx ou .p12) válido.";
        // A PEM certificate handed to the PKCS#12 import counts as a format error.
        QTest::newRow("PEM certificate") << "ecnpj.crt"
                                         << "1234"
                                         << "cert.pkcs12.format"
                                         << "O arquivo não é um certificado digital PKCS#12 (.pfx ou .p12) válido.";
        QTest::newRow("no private key") << "nokey.pfx"
                                        << "1234"
                                        << "cert.pkcs12.nokey"
                                        << "O arquivo não contém a chave privada do certificado digital.";
        QTest::newRow("missing file") << "nao-existe.pfx"
                                      << "1234"
                                      << "cert.file"
                                      << "";
    }
    void refusalsLeaveStoreUnchanged()
    {
        QFETCH(QString, file);
        QFETCH(QString, password);
        FolderCertificateStore store(std::make_shared<SessionPasswordSource>());
        // One entry is imported first so that the snapshot covers a store already in use, not an
        // empty folder.
        QVERIFY(store.importPkcs12(test::testCert(QStringLiteral("ecnpj.pfx")), kPassword));
        const auto before = snapshot(store.folder());

        auto result = store.importPkcs12(test::testCert(file), password);
        QVERIFY(!result);
        QTEST(result.error().code, "code");
        QFETCH(QString, message);
        if (!message.isEmpty())
            QCOMPARE(result.error().message, message);
        else
            QVERIFY(result.error().message.contains(file));
        // Equal maps mean no file in the folder was added, removed or changed.
        QCOMPARE(snapshot(store.folder()), before);
    }

    // A replacement that cannot be stored whole (here its public part cannot be written) leaves the
    // certificate it was replacing in place, usable.
    void failedReplacementKeepsTheCertificate()
    {
        auto passwords = std::make_shared<SessionPasswordSource>();
        FolderCertificateStore store(passwords);
        QVERIFY(store.importPkcs12(test::testCert(QStringLiteral("ecnpj.pfx")), kPassword));
        const QDir dir(store.folder());
        // value(0) gives an empty name when nothing matches, which the next check catches instead
        // of building a path from it.
        const QString entry = dir.entryList({QStringLiteral("0A1B2C3D4E5F6071_*.p12")}, QDir::Files).value(0).chopped(4);
        QVERIFY(!entry.isEmpty());
        QFile p12(dir.filePath(entry + QStringLiteral(".p12")));
        QVERIFY(p12.open(QIODevice::ReadOnly));
        const QByteArray before = p12.readAll();
        p12.close();
        QVERIFY(QFile::remove(dir.filePath(entry + QStringLiteral(".crt"))));
        // A directory now sits where the .crt file goes, so writing the public part of a
        // replacement must fail.
        QVERIFY(dir.mkdir(entry + QStringLiteral(".crt")));

        // Importing the same certificate again takes the replacement path, which has to fail with
        // cert.store.write.
        auto again = store.importPkcs12(test::testCert(QStringLiteral("ecnpj.pfx")), kPassword);
        QVERIFY(!again);
        QCOMPARE(again.error().code, QStringLiteral("cert.store.write"));
        QVERIFY(p12.open(QIODevice::ReadOnly));
        QCOMPARE(p12.readAll(), before);
        // The .p12 bytes are unchanged, and the certificate still loads with a source that has no
        // prompt.
        auto loaded = store.load(QStringLiteral("0A1B2C3D4E5F6071"));
        QVERIFY2(loaded.ok(), qPrintable(loaded.ok() ? QString() : loaded.error().fullText()));
    }

    // Another authority's certificate with the same serial is kept beside it, not written over; a serial
    // alone then names both and is refused as ambiguous, the serial with its authority names one.
    void sameSerialOfAnotherAuthority()
    {
        const QString certs = test::testCertsDir();
        const QString work = m_env->path(QStringLiteral("outra"));
        QVERIFY(QDir().mkpath(work));
        // Runs the openssl program, with a 30 second limit, and counts only exit code 0 as
        // success.
        const auto openssl = [](const QStringList &args) {
            QProcess p;
            p.start(QStringLiteral("openssl"), args);
            return p.waitForFinished(30000) && p.exitCode() == 0;
        };
        // The e-CNPJ's key and subject, its serial, issued by the unrelated authority.
        QVERIFY(openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"), certs + QStringLiteral("/ecnpj.key"),
                         QStringLiteral("-subj"), QStringLiteral("/C=BR/O=ICP-Brasil/CN=EMPRESA TESTE LTDA:11222333000181"),
                         QStringLiteral("-out"), work + QStringLiteral("/outra.csr")}));
        QVERIFY(openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), work + QStringLiteral("/outra.csr"),
                         QStringLiteral("-CA"), certs + QStringLiteral("/wrong-ca.crt"), QStringLiteral("-CAkey"),
                         certs + QStringLiteral("/wrong-ca.key"), QStringLiteral("-set_serial"), QStringLiteral("0x0A1B2C3D4E5F6071"),
                         QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-out"), work + QStringLiteral("/outra.crt")}));
        // Packs the new certificate with the e-CNPJ's key under the same password as the test
        // files.
        QVERIFY(openssl({QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-inkey"), certs + QStringLiteral("/ecnpj.key"),
                         QStringLiteral("-in"), work + QStringLiteral("/outra.crt"), QStringLiteral("-passout"),
                         QStringLiteral("pass:") + kPassword, QStringLiteral("-out"), work + QStringLiteral("/outra.pfx")}));

        // This source answers every question with kPassword, so no load below fails for want of a
        // password.
        auto passwords = std::make_shared<SessionPasswordSource>([](const PasswordRequest &) { return std::optional<QString>(kPassword); });
        FolderCertificateStore store(passwords);
        QVERIFY(store.importPkcs12(test::testCert(QStringLiteral("ecnpj.pfx")), kPassword));
        // One certificate: its serial alone (what recipients and the CERT parameter hold) finds it.
        QVERIFY(store.load(QStringLiteral("0A1B2C3D4E5F6071")));
        auto other = store.importPkcs12(work + QStringLiteral("/outra.pfx"), kPassword);
        QVERIFY2(other, qPrintable(other ? QString() : other.error().fullText()));
        QCOMPARE(other->serial, QStringLiteral("0A1B2C3D4E5F6071"));

        auto listed = store.list();
        QVERIFY(listed);
        // Two entries, with different issuers: the second import was stored next to the first.
        QCOMPARE(listed->size(), 2);
        QVERIFY(listed->at(0).issuer != listed->at(1).issuer);
        auto either = store.load(QStringLiteral("0A1B2C3D4E5F6071"));
        QVERIFY(!either);
        QCOMPARE(either.error().code, QStringLiteral("cert.ambiguous"));
        // Removing by the bare serial is refused while two entries match it, just like loading.
        QVERIFY(!store.remove(QStringLiteral("0A1B2C3D4E5F6071")));
        // Each full entry name (the file name without ".p12") identifies one certificate, so
        // loading by it succeeds for both.
        const QStringList entries = QDir(store.folder()).entryList({QStringLiteral("*.p12")}, QDir::Files, QDir::Name);
        QCOMPARE(entries.size(), 2);
        for (const QString &name : entries) {
            auto one = store.load(name.chopped(4));
            QVERIFY2(one, qPrintable(one ? QString() : one.error().fullText()));
        }
        // Once one entry is removed, the bare serial names a single certificate again and loads.
        QVERIFY(store.remove(entries.first().chopped(4)));
        QVERIFY(store.load(QStringLiteral("0A1B2C3D4E5F6071")));
    }

    // A store of an older version (entries named by the serial alone) is read and renamed.
    void storeOfAnOlderVersion()
    {
        auto passwords = std::make_shared<SessionPasswordSource>([](const PasswordRequest &) { return std::optional<QString>(kPassword); });
        FolderCertificateStore store(passwords);
        QVERIFY(store.importPkcs12(test::testCert(QStringLiteral("ecnpj.pfx")), kPassword));
        QDir dir(store.folder());
        const QString entry = dir.entryList({QStringLiteral("*.p12")}, QDir::Files).value(0).chopped(4);
        QVERIFY(entry.startsWith(QStringLiteral("0A1B2C3D4E5F6071_")));
        // Renaming both files to the bare serial reproduces the layout described in the comment
        // above this test.
        QVERIFY(dir.rename(entry + QStringLiteral(".p12"), QStringLiteral("0A1B2C3D4E5F6071.p12")));
        QVERIFY(dir.rename(entry + QStringLiteral(".crt"), QStringLiteral("0A1B2C3D4E5F6071.crt")));

        FolderCertificateStore reopened(passwords);
        QCOMPARE(reopened.list()->size(), 1);
        QVERIFY(reopened.load(QStringLiteral("0A1B2C3D4E5F6071")));
        // Reopening renames the files back to exactly the names the import had given, so the
        // suffix after the underscore is reproduced, not new. The list is sorted by name, so .crt
        // precedes .p12.
        QCOMPARE(dir.entryList({QStringLiteral("*.p12"), QStringLiteral("*.crt")}, QDir::Files, QDir::Name),
                 (QStringList{entry + QStringLiteral(".crt"), entry + QStringLiteral(".p12")}));
        // A re-import replaces that same certificate: still one entry.
        QVERIFY(reopened.importPkcs12(test::testCert(QStringLiteral("ecnpj.pfx")), kPassword));
        QCOMPARE(reopened.list()->size(), 1);
    }

    void unknownSerial()
    {
        FolderCertificateStore store(std::make_shared<SessionPasswordSource>());
        QVERIFY(store.importPkcs12(test::testCert(QStringLiteral("ecnpj.pfx")), kPassword));
        const auto before = snapshot(store.folder());
        // An unknown serial, a path-like one and "0" (the value for no certificate) must all fail
        // both load and remove.
        for (const QString &serial : { QStringLiteral("11A0000000000002"), QStringLiteral("../0A1B2C3D4E5F6071"), QStringLiteral("0") }) {
            auto loaded = store.load(serial);
            QVERIFY(!loaded);
            // The message must show the serial in the store's normalized form; "0" is the one case
            // where that is not checked.
            QVERIFY2(loaded.error().message.contains(normalizedSerial(serial)) || serial == QLatin1String("0"),
                     qPrintable(loaded.error().message));
            QVERIFY(!store.remove(serial));
        }
        // None of these failed calls may change the folder.
        QCOMPARE(snapshot(store.folder()), before);

        // A lowercase serial removes the uppercase entry; after that the store lists nothing.
        QVERIFY(store.remove(QStringLiteral("0a1b2c3d4e5f6071")));
        QCOMPARE(store.list()->size(), 0);
        auto gone = store.load(QStringLiteral("0A1B2C3D4E5F6071"));
        QCOMPARE(gone.error().code, QStringLiteral("cert.notfound"));
        QCOMPARE(gone.error().message, QStringLiteral("Certificado digital de número de série 0A1B2C3D4E5F6071 não encontrado."));
    }

    // Loading asks once per session; a wrong answer is asked again, marked as a retry.
    void loadAsksOncePerSession()
    {
        // The file is imported through a store with no prompt, so the prompting store below starts
        // without a password for this session.
        QVERIFY(FolderCertificateStore(std::make_shared<SessionPasswordSource>())
                    .importPkcs12(test::testCert(QStringLiteral("ecpf.pfx")), kPassword));

        ScriptedPrompt prompt;
        prompt.answers = { QStringLiteral("errada"), kPassword };
        FolderCertificateStore store(std::make_shared<SessionPasswordSource>(prompt.fn()));
        // The first answer, "errada", is wrong, so a second question follows, marked as a retry.
        // The second load reuses the accepted password, which keeps the total at two questions.
        QVERIFY(store.load(QStringLiteral("4D00000000000004")));
        QVERIFY(store.load(QStringLiteral("4D00000000000004")));
        QCOMPARE(prompt.asked.size(), 2);
        QCOMPARE(prompt.asked[0].serial, QStringLiteral("4D00000000000004"));
        // The question names the holder, "FULANO DE TAL", as its label.
        QCOMPARE(prompt.asked[0].label, QStringLiteral("FULANO DE TAL"));
        QVERIFY(!prompt.asked[0].retry);
        QVERIFY(prompt.asked[1].retry);

        // Declining gives a clear error.
        ScriptedPrompt declining;
        FolderCertificateStore other(std::make_shared<SessionPasswordSource>(declining.fn()));
        auto refused = other.load(QStringLiteral("4D00000000000004"));
        QCOMPARE(refused.error().code, QStringLiteral("cert.password.none"));
    }

    void importAsking()
    {
        ScriptedPrompt prompt;
        // "0000" fails, and the second answer opens the file.
        prompt.answers = { QStringLiteral("0000"), kPassword };
        FolderCertificateStore store(std::make_shared<SessionPasswordSource>(prompt.fn()));
        auto imported = store.importPkcs12Asking(test::testCert(QStringLiteral("ecnpj-zeros-legacy.pfx")));
        QVERIFY(imported);
        // The CPF/CNPJ keeps all 14 digits, leading zeros included, unlike the integer form used
        // in the database.
        QCOMPARE(imported->cpfCnpj, QStringLiteral("00012345000165"));
        QCOMPARE(prompt.asked.size(), 2);
        // Before the file is opened there is no serial yet, so the question uses the file name as
        // its label.
        QCOMPARE(prompt.asked[0].label, QStringLiteral("ecnpj-zeros-legacy.pfx"));
        QVERIFY(prompt.asked[0].serial.isEmpty());
        QVERIFY(store.load(imported->serial)); // no third question
        QCOMPARE(prompt.asked.size(), 2);
    }

    // wrongca.pfx is issued by another authority: a server trusting only ca.crt rejects it, while
    // one trusting wrong-ca.crt accepts it.
    void tlsClientCertificate_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("serverCa");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("test CA") << "ecnpj-legacy.pfx"
                                 << "ca.crt" << true;
        QTest::newRow("other CA refused") << "wrongca.pfx"
                                          << "ca.crt" << false;
        QTest::newRow("other CA trusted") << "wrongca.pfx"
                                          << "wrong-ca.crt" << true;
    }
    void tlsClientCertificate()
    {
        QFETCH(QString, file);
        QFETCH(QString, serverCa);
        QFETCH(bool, accepted);
        FolderCertificateStore store(std::make_shared<SessionPasswordSource>());
        auto info = store.importPkcs12(test::testCert(file), kPassword);
        QVERIFY(info);
        auto loaded = store.load(info->serial);
        QVERIFY(loaded);
        QString failure;
        // Accepted cases must show the server seeing the imported serial, and the failure text
        // explains a mismatch; refused cases must see nothing.
        const QString seen = handshake(**loaded, test::testCert(serverCa), &failure);
        if (accepted)
            QVERIFY2(seen == info->serial, qPrintable(failure));
        else
            QVERIFY(seen.isEmpty());
    }

    void activeCertificate()
    {
        ScriptedPrompt prompt;
        prompt.answers = { kPassword, kPassword };
        auto store = std::make_shared<FolderCertificateStore>(std::make_shared<SessionPasswordSource>(prompt.fn()));
        QVERIFY(store->importPkcs12(test::testCert(QStringLiteral("ecnpj.pfx")), kPassword));
        QVERIFY(store->importPkcs12(test::testCert(QStringLiteral("ecpf.pfx")), kPassword));

        CertificateContext ctx(store);
        // A new context holds serial "0", and loading then fails with cert.none.
        QCOMPARE(ctx.serial(), QStringLiteral("0"));
        QCOMPARE(ctx.load().error().code, QStringLiteral("cert.none"));

        // setSerial removes blanks and uppercases, so " 0a1b 2c3d4e5f6071 " becomes
        // "0A1B2C3D4E5F6071". Setting alone does not load; only load() does.
        ctx.setSerial(QStringLiteral(" 0a1b 2c3d4e5f6071 "));
        QCOMPARE(ctx.serial(), QStringLiteral("0A1B2C3D4E5F6071"));
        QVERIFY(!ctx.isLoaded());
        QVERIFY(ctx.load());
        QVERIFY(ctx.isLoaded());
        // Kept so that later checks can show the same loaded certificate returns after each scoped
        // change.
        const auto main = ctx.current();

        ctx.setSerial(QStringLiteral("0A1B2C3D4E5F6071")); // the same serial keeps it loaded
        QCOMPARE(ctx.current(), main);

        {
            // While the scope lives, the context holds the e-CPF serial, unloaded until load() is
            // called. Leaving the scope restores the previous serial and loaded certificate.
            ScopedCertificate scope(ctx, QStringLiteral("4D00000000000004"));
            QVERIFY(!ctx.isLoaded());
            QCOMPARE(ctx.load().value()->info().cpfCnpj, QStringLiteral("11144477735"));
        }
        QCOMPARE(ctx.serial(), QStringLiteral("0A1B2C3D4E5F6071"));
        QCOMPARE(ctx.current(), main); // back loaded, as it was

        {
            // A failing run still puts the previous certificate back.
            ScopedCertificate scope(ctx, QStringLiteral("FFFF"));
            QCOMPARE(ctx.load().error().code, QStringLiteral("cert.notfound"));
        }
        QCOMPARE(ctx.serial(), QStringLiteral("0A1B2C3D4E5F6071"));
        QCOMPARE(ctx.current(), main);

        // An empty serial resets the context to "0" and drops the loaded certificate.
        ctx.setSerial(QString());
        QCOMPARE(ctx.serial(), QStringLiteral("0"));
        QVERIFY(!ctx.isLoaded());
    }

    void mainCertificateOnFirstActivation_data()
    {
        QTest::addColumn<QString>("parameter");
        QTest::addColumn<bool>("changesLabel");
        QTest::addColumn<QString>("serial");
        // A missing or blank parameter gives an empty label and serial "0". A serial not in the
        // store gives no label but is still set as the serial. An installed one gives a label with
        // the holder's name.
        QTest::newRow("no row") << QString() << true << "0";
        QTest::newRow("blanks") << "   " << true << "0";
        QTest::newRow("not in the store") << "11A0000000000001" << false << "11A0000000000001";
        QTest::newRow("installed") << "0A1B2C3D4E5F6071" << true << "0A1B2C3D4E5F6071";
    }
    void mainCertificateOnFirstActivation()
    {
        QFETCH(QString, parameter);
        QFETCH(bool, changesLabel);
        auto store = std::make_shared<FolderCertificateStore>(std::make_shared<SessionPasswordSource>());
        QVERIFY(store->importPkcs12(test::testCert(QStringLiteral("ecnpj.pfx")), kPassword));
        CertificateContext ctx(store);
        // The context starts on another serial so that each case has to overwrite it to match the
        // expected value.
        ctx.setSerial(QStringLiteral("4D00000000000004"));
        const std::optional<QString> label = CarregaCertificadoPrincipal(ctx, parameter);
        QCOMPARE(label.has_value(), changesLabel);
        QTEST(ctx.serial(), "serial");
        // Serial "0" goes with an empty label. Otherwise the label starts with the name and the
        // formatted CNPJ, 11222333000181 shown as 11.222.333/0001-81.
        if (label && ctx.serial() == QLatin1String("0"))
            QCOMPARE(*label, QString());
        else if (label)
            QVERIFY(
                label->startsWith(QStringLiteral("Certificado para utilização: EMPRESA TESTE LTDA\n    Cpf/Cnpj: 11.222.333/0001-81\n")));
    }
};

// Runs the test object without a GUI application; the moc include serves the Q_OBJECT class
// declared in this file.
QTEST_GUILESS_MAIN(TstCertificateStore)
#include "tst_certificatestore.moc"
