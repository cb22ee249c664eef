#include "update/updatepackage.h"

#include "update/version.h"

#include "common/paths.h"
#include "retrieval/httpstransport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace kesta::update {

namespace {

constexpr qint64 kMaxSmallFileBytes = 4096;

Error updateError(const QString &message, const QString &detail = {})
{
    return makeError(QStringLiteral("update.package"), message, detail);
}

QByteArray userAgent()
{
    return QByteArrayLiteral("User-Agent: Mozilla/3.0 (compatible; Indy Library)");
}

retrieval::HttpGetRequest requestFor(const UpdateConfig &config, const QString &url)
{
    retrieval::HttpGetRequest r;
    r.url = url;
    r.headers = { userAgent(), QByteArrayLiteral("Accept: text/html, */*") };
    r.connectTimeoutMs = config.connectTimeoutMs;
    r.stallTimeoutMs = config.stallTimeoutMs;
    // The stall limit guards the download; the whole may take as long as the line needs.
    r.receiveTimeoutMs = 24 * 60 * 60 * 1000;
    return r;
}

Result<QByteArray> fetchSmall(const UpdateConfig &config, const QString &url)
{
    retrieval::HttpsTransport transport;
    retrieval::HttpGetRequest r = requestFor(config, url);
    r.maxBytes = kMaxSmallFileBytes;
    auto answer = transport.get(r);
    if (!answer)
        return answer.error();
    return answer->body;
}

Status writeSmall(const QString &path, const QByteArray &data)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit())
        return updateError(QStringLiteral("Não foi possível gravar %1.").arg(path), f.errorString());
    return {};
}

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

Status checkSignature(const QString &packagePath, const QString &signaturePath, const QByteArray &publicKeyPem)
{
    if (publicKeyPem.trimmed().isEmpty())
        return updateError(QStringLiteral("Este programa foi compilado sem a chave pública de atualização: "
                                          "nenhum pacote baixado pode ser instalado por ele."));
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(publicKeyPem.constData(), int(publicKeyPem.size())));
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        return updateError(QStringLiteral("A chave pública de atualização do programa não é uma chave Ed25519 válida."));

    QFile sigFile(signaturePath);
    if (!sigFile.open(QIODevice::ReadOnly))
        return updateError(QStringLiteral("Não foi possível ler a assinatura do pacote."), sigFile.errorString());
    const QByteArray signature = sigFile.read(kMaxSmallFileBytes);
    QFile pkg(packagePath);
    if (!pkg.open(QIODevice::ReadOnly))
        return updateError(QStringLiteral("Não foi possível ler o pacote baixado."), pkg.errorString());
    if (pkg.size() > kMaxPackageBytes)
        return updateError(QStringLiteral("O pacote baixado é grande demais."));
    const QByteArray data = pkg.readAll();
    if (data.size() != pkg.size())
        return updateError(QStringLiteral("Não foi possível ler o pacote baixado."), pkg.errorString());

    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return updateError(QStringLiteral("Não foi possível conferir a assinatura do pacote."));
    const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()), size_t(signature.size()),
                                    reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()));
    if (ok != 1)
        return updateError(QStringLiteral("A assinatura do pacote baixado não confere: ele não foi publicado pelo fornecedor do programa "
                                          "ou foi alterado. Nada foi instalado."));
    return {};
}

Status checkChecksum(const QString &packagePath, const QString &checksumPath)
{
    QFile line(checksumPath);
    if (!line.open(QIODevice::ReadOnly))
        return updateError(QStringLiteral("Não foi possível ler o SHA-256 do pacote."), line.errorString());
    const QString text = QString::fromUtf8(line.read(kMaxSmallFileBytes)).trimmed();
    // "<64 hex>  <name>" or "<64 hex> *<name>" (sha256sum), or the hash alone.
    const QString hash = text.section(QLatin1Char(' '), 0, 0).toLower();
    QString name = text.section(QLatin1Char(' '), 1).trimmed();
    if (name.startsWith(QLatin1Char('*')))
        name.remove(0, 1);
    const QString expectedName = QFileInfo(packagePath).fileName();
    if (hash.size() != 64 || QByteArray::fromHex(hash.toLatin1()).toHex() != hash.toLatin1() || (!name.isEmpty() && name != expectedName))
        return updateError(QStringLiteral("O SHA-256 publicado não é uma linha válida para %1.").arg(expectedName));
    QFile pkg(packagePath);
    if (!pkg.open(QIODevice::ReadOnly))
        return updateError(QStringLiteral("Não foi possível ler o pacote baixado."), pkg.errorString());
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (!h.addData(&pkg))
        return updateError(QStringLiteral("Não foi possível ler o pacote baixado."), pkg.errorString());
    if (h.result().toHex() != hash.toLatin1())
        return updateError(QStringLiteral("O pacote baixado está incompleto ou corrompido: o SHA-256 não confere com o publicado. "
                                          "Nada foi instalado."));
    return {};
}

// The package's own name and version (read only after its signature verified).
Status checkControlFields(const QString &packagePath, const QString &version)
{
    const QString dpkgDeb = QStandardPaths::findExecutable(QStringLiteral("dpkg-deb"));
    if (dpkgDeb.isEmpty())
        return updateError(QStringLiteral("O programa dpkg-deb não foi encontrado: o pacote não pode ser conferido."));
    QProcess p;
    p.start(dpkgDeb, { QStringLiteral("--field"), packagePath, QStringLiteral("Package"), QStringLiteral("Version") });
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return updateError(QStringLiteral("O arquivo baixado não é um pacote Debian válido."),
                           QString::fromUtf8(p.readAllStandardError()).trimmed());
    QString package, packageVersion;
    for (const QString &l : QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (l.startsWith(QLatin1String("Package:")))
            package = l.mid(8).trimmed();
        else if (l.startsWith(QLatin1String("Version:")))
            packageVersion = l.mid(8).trimmed();
    }
    if (package != QLatin1String("kesta") || packageVersion != version)
        return updateError(
            QStringLiteral("O pacote baixado não é o KESTA %1 (é \"%2\" %3). Nada foi instalado.").arg(version, package, packageVersion));
    return {};
}

void removeFiles(const PublishedPackage &p)
{
    for (const QString &f : QStringList { p.packagePath, p.signaturePath, p.checksumPath, p.packagePath + QStringLiteral(".part") })
        QFile::remove(f);
}

QString shellQuote(const QString &text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
}

} // namespace

QString packageFileName(const QString &version)
{
    if (!parseVersion(version))
        return {};
    return QStringLiteral("KESTA_") + version + QStringLiteral("_amd64.deb");
}

QString downloadDir()
{
    return QDir(paths::dataDir()).filePath(QStringLiteral("atualizacao"));
}

Result<PublishedPackage> downloadPackage(const UpdateConfig &config, const QString &version, const QString &dir,
                                         const DownloadProgress &progress)
{
    const QString fileName = packageFileName(version);
    if (fileName.isEmpty())
        return updateError(QStringLiteral("A versão publicada \"%1\" não é um número de versão.").arg(version));
    if (!config.configured())
        return updateError(QStringLiteral("Nenhum servidor de atualização configurado (urls/update)."));
    if (!QDir().mkpath(dir))
        return updateError(QStringLiteral("Não foi possível criar a pasta %1.").arg(dir));

    PublishedPackage result;
    result.version = version;
    result.packagePath = QDir(dir).filePath(fileName);
    result.signaturePath = result.packagePath + QStringLiteral(".sig");
    result.checksumPath = result.packagePath + QStringLiteral(".sha256");
    removeFiles(result);

    // The small files first: a server without them is not worth the package's download.
    const auto signature = fetchSmall(config, config.programFileUrl(fileName + QStringLiteral(".sig")));
    if (!signature)
        return signature.error();
    const auto checksum = fetchSmall(config, config.programFileUrl(fileName + QStringLiteral(".sha256")));
    if (!checksum)
        return checksum.error();

    const QString partPath = result.packagePath + QStringLiteral(".part");
    QFile part(partPath);
    if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return updateError(QStringLiteral("Não foi possível criar %1.").arg(partPath), part.errorString());
    retrieval::HttpsTransport transport;
    retrieval::HttpGetRequest r = requestFor(config, config.programFileUrl(fileName));
    r.maxBytes = kMaxPackageBytes;
    r.sink = &part;
    r.progress = progress;
    const auto answer = transport.get(r);
    const bool flushed = part.flush();
    part.close();
    if (!answer || !flushed) {
        QFile::remove(partPath);
        if (!answer)
            return answer.error();
        return updateError(QStringLiteral("Não foi possível gravar o pacote baixado."), part.errorString());
    }
    if (!QFile::rename(partPath, result.packagePath)) {
        QFile::remove(partPath);
        return updateError(QStringLiteral("Não foi possível gravar o pacote baixado."));
    }
    if (Status s = writeSmall(result.signaturePath, *signature); !s) {
        removeFiles(result);
        return s.error();
    }
    if (Status s = writeSmall(result.checksumPath, *checksum); !s) {
        removeFiles(result);
        return s.error();
    }
    return result;
}

Status verifyPackage(const PublishedPackage &package, const QByteArray &publicKeyPem)
{
    if (Status s = checkChecksum(package.packagePath, package.checksumPath); !s)
        return s;
    if (Status s = checkSignature(package.packagePath, package.signaturePath, publicKeyPem); !s)
        return s;
    return checkControlFields(package.packagePath, package.version);
}

Status requireKey(const QByteArray &publicKeyPem)
{
    if (publicKeyPem.trimmed().isEmpty())
        return updateError(QStringLiteral("Este programa foi compilado sem a chave pública de atualização: "
                                          "nenhum pacote baixado pode ser instalado por ele."));
    return {};
}

Result<PublishedPackage> downloadVerifiedPackage(const UpdateConfig &config, const QString &version, const QString &dir,
                                                 const QByteArray &publicKeyPem, const DownloadProgress &progress)
{
    if (Status s = requireKey(publicKeyPem); !s)
        return s.error();
    auto downloaded = downloadPackage(config, version, dir, progress);
    if (!downloaded)
        return downloaded;
    if (Status s = verifyPackage(*downloaded, publicKeyPem); !s) {
        removeFiles(*downloaded);
        return s.error();
    }
    return downloaded;
}

QString installCommand(const QString &packagePath)
{
    return QStringLiteral("sudo apt-get install ") + shellQuote(QFileInfo(packagePath).absoluteFilePath());
}

bool canInstallWithPrompt()
{
    if (QStandardPaths::findExecutable(QStringLiteral("pkexec")).isEmpty())
        return false;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

Status startInstallAfterExit(const QString &packagePath, qint64 pid, const QString &restartProgram)
{
    // $1 the process to wait for, $2 the package, $3 the program to start afterwards.
    static const QString script
        = QStringLiteral("while kill -0 \"$1\" 2>/dev/null; do sleep 1; done\n"
                         "if pkexec /usr/bin/apt-get install -y \"$2\"; then rm -f -- \"$2\" \"$2.sig\" \"$2.sha256\"; fi\n"
                         "exec \"$3\"\n");
    const bool started = QProcess::startDetached(QStringLiteral("/bin/sh"),
                                                 { QStringLiteral("-c"), script, QStringLiteral("kesta-atualizacao"), QString::number(pid),
                                                   QFileInfo(packagePath).absoluteFilePath(), restartProgram });
    if (!started)
        return updateError(QStringLiteral("Não foi possível iniciar a instalação da atualização."));
    return {};
}

} // namespace kesta::update
