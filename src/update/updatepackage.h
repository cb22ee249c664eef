#pragma once

#include "common/result.h"
#include "update/updatechecker.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace kesta::update {

// A published package as it lies in the data folder: KESTA_<version>_amd64.deb beside its detached
// signature (<package>.sig: Ed25519 over the package's bytes, as `openssl pkeyutl -sign -rawin`
// writes it) and its SHA-256 line (<package>.sha256, as `sha256sum` writes it).
struct PublishedPackage
{
    QString version;
    QString packagePath;
    QString signaturePath;
    QString checksumPath;
};

// "KESTA_<version>_amd64.deb"; empty when `version` is not a version text.
QString packageFileName(const QString &version);
// <data>/atualizacao: where packages are downloaded.
QString downloadDir();

// The largest package the program downloads and checks.
inline constexpr qint64 kMaxPackageBytes = 512ll * 1024 * 1024;

using DownloadProgress = std::function<bool(qint64 done, qint64 total)>;

// Downloads the package of `version` with its signature and SHA-256 line into `dir` (the package
// through a temporary file that is renamed only when whole). `progress` hears of the package's bytes.
Result<PublishedPackage> downloadPackage(const UpdateConfig &config, const QString &version, const QString &dir,
                                         const DownloadProgress &progress = {});

// Checks a downloaded package before anything may run it: the SHA-256 line names it and matches it,
// the signature verifies with `publicKeyPem` (an Ed25519 public key), and the package is the program's
// ("kesta") at exactly `version`. An empty key refuses every package.
Status verifyPackage(const PublishedPackage &package, const QByteArray &publicKeyPem);

// Refuses at once when the program has no key (then nothing is worth downloading).
Status requireKey(const QByteArray &publicKeyPem);

// downloadPackage + verifyPackage; on any failure the files are removed.
Result<PublishedPackage> downloadVerifiedPackage(const UpdateConfig &config, const QString &version, const QString &dir,
                                                 const QByteArray &publicKeyPem, const DownloadProgress &progress = {});

// The one command that installs a verified package: "sudo apt-get install '<path>'".
QString installCommand(const QString &packagePath);

// Whether the desktop's privilege prompt can be used (pkexec and a display).
bool canInstallWithPrompt();

// Starts, detached, the step that waits for process `pid` to end, installs the package with
// `pkexec apt-get install`, removes the downloaded files when that succeeded, and starts
// `restartProgram` (the installed program, new or old). The paths are passed as arguments, never
// pasted into the command.
Status startInstallAfterExit(const QString &packagePath, qint64 pid, const QString &restartProgram);

} // namespace kesta::update
