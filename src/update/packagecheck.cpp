/*
 * Checks a downloaded package before it may be installed: the file name a version must have, the
 * presence of a built-in key, an Ed25519 signature through OpenSSL, and the package's own name and
 * version read by dpkg-deb. External tools run through runTool, which sets toolEnvironment's fixed
 * PATH and locale and reports whether the process started, its exit code and, unless output is
 * forwarded, what it printed. Each error made here carries the code "update.package".
 */
#include "update/packagecheck.h"

#include "update/version.h"

#include <QProcess>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace kesta::update {

namespace {

Error checkError(const QString &message, const QString &detail = {})
{
    return makeError(QStringLiteral("update.package"), message, detail);
}

// These deleters let unique_ptr free each OpenSSL object on every return path of checkSignature.
struct PkeyDeleter
{
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter
{
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct BioDeleter
{
    void operator()(BIO *b) const { BIO_free(b); }
};

} // namespace

QString packageFileName(const QString &version)
{
    // A text that parseVersion refuses gives an empty name; a valid one is inserted unchanged
    // between the fixed prefix and "_amd64.deb".
    if (!parseVersion(version))
        return {};
    return QStringLiteral("KESTA_") + version + QStringLiteral("_amd64.deb");
}

Status requireKey(const QByteArray &publicKeyPem)
{
    // A key made only of blanks counts as no key.
    if (publicKeyPem.trimmed().isEmpty())
        return checkError(QStringLiteral("Este programa foi compilado sem a chave pública de atualização: "
                                         "nenhum pacote baixado pode ser instalado por ele."));
    return {};
}

Status checkSignature(QByteArrayView data, QByteArrayView signature, const QByteArray &publicKeyPem)
{
    if (Status s = requireKey(publicKeyPem); !s)
        return s;
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(publicKeyPem.constData(), int(publicKeyPem.size())));
    // PEM_read_bio_PUBKEY accepts any key type, so the type is checked to be Ed25519 before the
    // key is used.
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        return checkError(QStringLiteral("A chave pública de atualização do programa não é uma chave Ed25519 válida."));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // Ed25519 verifies in one step with no separate digest: the digest argument is null and
    // EVP_DigestVerify takes the whole message, so the data must be passed as one buffer.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return checkError(QStringLiteral("Não foi possível conferir a assinatura do pacote."));
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()), size_t(signature.size()),
                                    reinterpret_cast<const unsigned char *>(data.data()), size_t(data.size()));
    // Any result other than 1, including a malformed signature, counts as a mismatch.
    if (ok != 1)
        return checkError(QStringLiteral("A assinatura do pacote baixado não confere: ele não foi publicado pelo fornecedor do programa "
                                         "ou foi alterado. Nada foi instalado."));
    return {};
}

QProcessEnvironment toolEnvironment()
{
    QProcessEnvironment e;
    // Nothing comes from the caller: PATH and the C.UTF-8 locale are fixed, and
    // DEBIAN_FRONTEND=noninteractive keeps package scripts from asking questions.
    e.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    e.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    e.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
    return e;
}

ToolRun runTool(const QString &program, const QStringList &args, int timeoutMs, bool forward)
{
    ToolRun run;
    QProcess p;
    p.setProcessEnvironment(toolEnvironment());
    p.setProcessChannelMode(forward ? QProcess::ForwardedChannels : QProcess::SeparateChannels);
    p.setInputChannelMode(QProcess::ManagedInputChannel);
    p.start(program, args);
    // If the process does not start within 10 s, started stays false and exitCode stays -1.
    if (!p.waitForStarted(10000))
        return run;
    // Closing stdin at once gives the tool end-of-file if it tries to read input.
    p.closeWriteChannel();
    run.started = true;
    // On a timeout the process is killed and the run reports started with exit code -1 and no
    // output.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return run;
    }
    // A crash also gives -1, so only a normal exit can give 0 or 1.
    run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    if (!forward) {
        run.out = p.readAllStandardOutput();
        run.err = p.readAllStandardError();
    }
    return run;
}

Status checkPackageFields(const QString &packagePath, const QString &version)
{
    const ToolRun r = runTool(QStringLiteral("/usr/bin/dpkg-deb"),
                              { QStringLiteral("--field"), packagePath, QStringLiteral("Package"), QStringLiteral("Version") }, 30000);
    if (!r.started)
        return checkError(QStringLiteral("O programa dpkg-deb não foi encontrado: o pacote não pode ser conferido."));
    if (r.exitCode != 0)
        return checkError(QStringLiteral("O arquivo baixado não é um pacote Debian válido."), QString::fromUtf8(r.err).trimmed());
    QString package, packageVersion;
    // dpkg-deb prints "Name: value" lines; mid(8) skips the eight characters of "Package:" or
    // "Version:".
    for (const QString &l : QString::fromUtf8(r.out).split(QLatin1Char('\n'))) {
        if (l.startsWith(QLatin1String("Package:")))
            package = l.mid(8).trimmed();
        else if (l.startsWith(QLatin1String("Version:")))
            packageVersion = l.mid(8).trimmed();
    }
    // Both must match exactly; a missing field stays empty and fails the comparison.
    if (package != QLatin1String("kesta") || packageVersion != version)
        return checkError(
            QStringLiteral("O pacote baixado não é o KESTA %1 (é \"%2\" %3). Nada foi instalado.").arg(version, package, packageVersion));
    return {};
}

} // namespace kesta::update
