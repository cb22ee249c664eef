/*
 * Downloads a published update package with its signature and SHA-256 line, verifies them, and
 * hands the install to the root helper. downloadPackage fetches the two small files first. It then
 * streams the package into a .part file, renamed only after a complete, flushed download, and
 * writes the small files beside it. verifyPackage checks the SHA-256 line, then the signature with
 * the given key, then the package's fields. runRootStep runs the helper under pkexec, and
 * rootStepOutcome turns its exit code and output into a Status; installCommand gives the same step
 * as a sudo line for the user to type.
 */
#include "update/updatepackage.h"

#include "update/rootinstall.h"
#include "update/version.h"

#include "common/paths.h"
#include "retrieval/httpstransport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>

namespace kesta::update {

namespace {

// Every error built through this carries the code "update.package"; the root step's errors use
// their own codes.
Error updateError(const QString &message, const QString &detail = {})
{
    return makeError(QStringLiteral("update.package"), message, detail);
}

QByteArray userAgent()
{
    return QByteArrayLiteral("User-Agent: Mozilla/3.0 (compatible; Indy Library)");
}

// The headers and timeouts are the same for every file of an update; callers add maxBytes, and for
// the package also a sink and progress.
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

// Holds the whole body in memory, capped at kMaxSmallFileBytes, for the .sig and .sha256 files; a
// transport failure is returned unchanged.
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

// QSaveFile writes to a temporary file and commit() alone replaces path, so a failed or short
// write leaves no half file at path.
Status writeSmall(const QString &path, const QByteArray &data)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.flush() || !f.commit())
        return updateError(QStringLiteral("Não foi possível gravar %1.").arg(path), f.errorString());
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
    // Takes the text after the first space: in sha256sum's two-space form "hash  name" this gives
    // " name", which trimmed() turns into "name", and "hash *name" gives "*name", whose star is
    // removed below.
    QString name = text.section(QLatin1Char(' '), 1).trimmed();
    if (name.startsWith(QLatin1Char('*')))
        name.remove(0, 1);
    const QString expectedName = QFileInfo(packagePath).fileName();
    // A 64-character hash must survive a hex round trip, which rejects any non-hex character
    // (fromHex skips those). A missing name is accepted, but a name that is present must equal the
    // package's file name.
    if (hash.size() != 64 || QByteArray::fromHex(hash.toLatin1()).toHex() != hash.toLatin1() || (!name.isEmpty() && name != expectedName))
        return updateError(QStringLiteral("O SHA-256 publicado não é uma linha válida para %1.").arg(expectedName));
    QFile pkg(packagePath);
    if (!pkg.open(QIODevice::ReadOnly))
        return updateError(QStringLiteral("Não foi possível ler o pacote baixado."), pkg.errorString());
    QCryptographicHash h(QCryptographicHash::Sha256);
    // addData streams the file from the device, so the package is hashed without being loaded
    // whole; it returns false when the file cannot be read.
    if (!h.addData(&pkg))
        return updateError(QStringLiteral("Não foi possível ler o pacote baixado."), pkg.errorString());
    // Both sides are lowercase hex: toHex() produces lowercase, and the published hash was lowered
    // above.
    if (h.result().toHex() != hash.toLatin1())
        return updateError(QStringLiteral("O pacote baixado está incompleto ou corrompido: o SHA-256 não confere com o publicado. "
                                          "Nada foi instalado."));
    return {};
}

// The signature over the package's bytes as they are in the file now.
Status checkFileSignature(const QString &packagePath, const QString &signaturePath, const QByteArray &publicKeyPem)
{
    // The key is checked first, so a key that requireKey rejects fails before any file is opened.
    if (Status s = requireKey(publicKeyPem); !s)
        return s;
    QFile sigFile(signaturePath);
    if (!sigFile.open(QIODevice::ReadOnly))
        return updateError(QStringLiteral("Não foi possível ler a assinatura do pacote."), sigFile.errorString());
    // Only the first kMaxSmallFileBytes of the signature file are read.
    const QByteArray signature = sigFile.read(kMaxSmallFileBytes);
    QFile pkg(packagePath);
    if (!pkg.open(QIODevice::ReadOnly))
        return updateError(QStringLiteral("Não foi possível ler o pacote baixado."), pkg.errorString());
    // The size cap comes before readAll because the whole package is held in memory for
    // checkSignature.
    if (pkg.size() > kMaxPackageBytes)
        return updateError(QStringLiteral("O pacote baixado é grande demais."));
    const QByteArray data = pkg.readAll();
    // A short read fails here rather than verifying a truncated buffer.
    if (data.size() != pkg.size())
        return updateError(QStringLiteral("Não foi possível ler o pacote baixado."), pkg.errorString());
    return checkSignature(data, signature, publicKeyPem);
}

// Removes the package, its two small files and any leftover .part; a name that does not exist is
// simply skipped.
void removeFiles(const PublishedPackage &p)
{
    for (const QString &f : QStringList { p.packagePath, p.signaturePath, p.checksumPath, p.packagePath + QStringLiteral(".part") })
        QFile::remove(f);
}

// POSIX single-quoting: each ' becomes '\'' (close, escaped quote, reopen), so a'b gives 'a'\''b'.
QString shellQuote(const QString &text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
}

} // namespace

QString downloadDir()
{
    return QDir(paths::dataDir()).filePath(QStringLiteral("atualizacao"));
}

Result<PublishedPackage> downloadPackage(const UpdateConfig &config, const QString &version, const QString &dir,
                                         const DownloadProgress &progress)
{
    // packageFileName returns empty for a version it does not accept, which stops here before any
    // network or folder work.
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
    // Clears the files of an earlier attempt at this version, so nothing stale stays beside the
    // new download.
    removeFiles(result);

    // The small files first: a server without them is not worth the package's download.
    const auto signature = fetchSmall(config, config.programFileUrl(fileName + QStringLiteral(".sig")));
    if (!signature)
        return signature.error();
    const auto checksum = fetchSmall(config, config.programFileUrl(fileName + QStringLiteral(".sha256")));
    if (!checksum)
        return checksum.error();

    // Downloading to .part keeps the final name free until the package is whole.
    const QString partPath = result.packagePath + QStringLiteral(".part");
    QFile part(partPath);
    if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return updateError(QStringLiteral("Não foi possível criar %1.").arg(partPath), part.errorString());
    retrieval::HttpsTransport transport;
    retrieval::HttpGetRequest r = requestFor(config, config.programFileUrl(fileName));
    r.maxBytes = kMaxPackageBytes;
    // The body streams into part instead of memory, and progress is forwarded to the transport.
    r.sink = &part;
    r.progress = progress;
    const auto answer = transport.get(r);
    // Flushing before close lets a write error show up here, since close() reports nothing.
    const bool flushed = part.flush();
    part.close();
    // On either failure the partial file is removed; when both happen, the transport's error is
    // the one returned.
    if (!answer || !flushed) {
        QFile::remove(partPath);
        if (!answer)
            return answer.error();
        return updateError(QStringLiteral("Não foi possível gravar o pacote baixado."), part.errorString());
    }
    // QFile::rename does not overwrite an existing file; the removeFiles call above cleared the
    // target name.
    if (!QFile::rename(partPath, result.packagePath)) {
        QFile::remove(partPath);
        return updateError(QStringLiteral("Não foi possível gravar o pacote baixado."));
    }
    // The small files are written only once the package is in place, and a failure writing either
    // one removes all four names.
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

// The SHA-256 line is checked first and streamed, then the signature, which loads the whole
// package, then the package's own fields against the requested version.
Status verifyPackage(const PublishedPackage &package, const QByteArray &publicKeyPem)
{
    if (Status s = checkChecksum(package.packagePath, package.checksumPath); !s)
        return s;
    if (Status s = checkFileSignature(package.packagePath, package.signaturePath, publicKeyPem); !s)
        return s;
    return checkPackageFields(package.packagePath, package.version);
}

Result<PublishedPackage> downloadVerifiedPackage(const UpdateConfig &config, const QString &version, const QString &dir,
                                                 const QByteArray &publicKeyPem, const DownloadProgress &progress)
{
    // The key is checked before downloading, so a key that requireKey rejects never leads to a
    // fetch.
    if (Status s = requireKey(publicKeyPem); !s)
        return s.error();
    auto downloaded = downloadPackage(config, version, dir, progress);
    if (!downloaded)
        return downloaded;
    // A package that fails any check is removed with its small files, so only a verified download
    // stays in dir.
    if (Status s = verifyPackage(*downloaded, publicKeyPem); !s) {
        removeFiles(*downloaded);
        return s.error();
    }
    return downloaded;
}

void removeDownloaded(const PublishedPackage &package)
{
    removeFiles(package);
}

// Both paths are made absolute and single-quoted, while the version is appended as it is.
QString installCommand(const PublishedPackage &package)
{
    return QStringLiteral("sudo ") + QString::fromLatin1(rootinstall::kHelperPath) + QLatin1Char(' ')
        + shellQuote(QFileInfo(package.packagePath).absoluteFilePath()) + QLatin1Char(' ')
        + shellQuote(QFileInfo(package.signaturePath).absoluteFilePath()) + QLatin1Char(' ') + package.version;
}

bool canInstallWithPrompt()
{
    // A prompt is offered only when pkexec and the helper are both executable and DISPLAY or
    // WAYLAND_DISPLAY is set.
    if (!QFileInfo(QStringLiteral("/usr/bin/pkexec")).isExecutable()
        || !QFileInfo(QString::fromLatin1(rootinstall::kHelperPath)).isExecutable())
        return false;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

Status runRootStep(const PublishedPackage &package, const std::function<void()> &whileWaiting)
{
    QProcess p;
    // Merged channels put the helper's messages and the installer's messages in one stream, which
    // rootStepOutcome scans.
    p.setProcessChannelMode(QProcess::MergedChannels);
    // The arguments go as a list, not a shell line, so the paths need no quoting here, unlike in
    // installCommand.
    p.start(QStringLiteral("/usr/bin/pkexec"),
            { QString::fromLatin1(rootinstall::kHelperPath), QFileInfo(package.packagePath).absoluteFilePath(),
              QFileInfo(package.signaturePath).absoluteFilePath(), package.version });
    if (!p.waitForStarted(10000))
        return makeError(QString::fromLatin1(updateerror::RootStep),
                         QStringLiteral("Não foi possível iniciar a instalação da atualização."), p.errorString());
    // The helper gets no input; closing the write channel gives it end of file at once.
    p.closeWriteChannel();
    QByteArray output;
    // Polls every 100 ms, so whileWaiting runs about ten times a second while the prompt and the
    // install go on.
    while (!p.waitForFinished(100)) {
        output += p.readAll();
        // Keeps memory bounded: past 64 KiB only the last 16 KiB are kept, which still holds the
        // closing lines rootStepOutcome reads.
        if (output.size() > 64 * 1024)
            output = output.right(16 * 1024);
        // waitForFinished also returns false once the process is gone, so this state check is what
        // ends the loop in that case.
        if (p.state() == QProcess::NotRunning)
            break;
        if (whileWaiting)
            whileWaiting();
    }
    output += p.readAll();
    // A crash or kill is reported as -1, which falls through to the generic install error.
    return rootStepOutcome(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, output);
}

Status rootStepOutcome(int code, const QByteArray &output)
{
    // 0 is success; 126 and 127 are pkexec's dismissal and refusal, reported as cancelled, with
    // the last output line as detail.
    if (code == rootinstall::Installed)
        return {};
    if (code == 126 || code == 127)
        return makeError(QString::fromLatin1(updateerror::Cancelled),
                         code == 126 ? QStringLiteral("A senha de administrador não foi informada: nada foi instalado.")
                                     : QStringLiteral("A instalação não foi autorizada: nada foi instalado."),
                         QString::fromUtf8(output).trimmed().section(QLatin1Char('\n'), -1));
    // The helper's own reason is its last line of its own; apt-get's lines before it are the detail.
    const QString prefix = QStringLiteral("kesta-instalar-atualizacao: ");
    QString reason;
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The last line with the helper's prefix wins: output ending in "kesta-instalar-atualizacao:
    // X" gives the reason "X".
    for (const QString &l : lines) {
        if (l.startsWith(prefix))
            reason = l.mid(prefix.size()).trimmed();
    }
    // Exit codes 2 and 3 get their own error codes; 4, a crash (-1) and any other code get
    // update.root.install.
    const QString errorCode = code == rootinstall::BadArguments ? QString::fromLatin1(rootinstall::rooterror::Arguments)
        : code == rootinstall::Refused                          ? QString::fromLatin1(rootinstall::rooterror::Refused)
                                                                : QString::fromLatin1(rootinstall::rooterror::Install);
    if (reason.isEmpty())
        reason = QStringLiteral("A instalação da atualização falhou (código %1).").arg(code);
    QString detail;
    if (code == rootinstall::InstallFailed)
        detail = lines.mid(std::max<qsizetype>(0, lines.size() - 6)).join(QLatin1Char(' '));
    return makeError(errorCode, reason, detail);
}

// A detached shell polls every second until the process with that pid is gone, then replaces
// itself with program.
Status startProgramAfterExit(qint64 pid, const QString &program)
{
    // $1 the process to wait for, $2 the program to start afterwards.
    static const QString script = QStringLiteral("while kill -0 \"$1\" 2>/dev/null; do /bin/sleep 1; done\n"
                                                 "exec \"$2\"\n");
    // "kesta-reinicio" fills $0, so pid and program arrive as $1 and $2 and are never parsed as
    // shell text.
    const bool started = QProcess::startDetached(
        QStringLiteral("/bin/sh"), { QStringLiteral("-c"), script, QStringLiteral("kesta-reinicio"), QString::number(pid), program });
    if (!started)
        return updateError(QStringLiteral("Não foi possível abrir o programa de novo."));
    return {};
}

} // namespace kesta::update
