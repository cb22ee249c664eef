#pragma once

#include "common/result.h"
#include "update/packagecheck.h"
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

// <data>/atualizacao: where packages are downloaded.
QString downloadDir();

using DownloadProgress = std::function<bool(qint64 done, qint64 total)>;

// Downloads the package of `version` with its signature and SHA-256 line into `dir` (the package
// through a temporary file that is renamed only when whole). `progress` hears of the package's bytes.
Result<PublishedPackage> downloadPackage(const UpdateConfig &config, const QString &version, const QString &dir,
                                         const DownloadProgress &progress = {});

// Checks a downloaded package before it is handed to the root step: the SHA-256 line names it and
// matches it, the signature verifies with `publicKeyPem` (an Ed25519 public key), and the package is
// the program's ("kesta") at exactly `version`. An empty key refuses every package. The root step does
// not rely on this: it verifies its own copy again (rootinstall).
Status verifyPackage(const PublishedPackage &package, const QByteArray &publicKeyPem);

// downloadPackage + verifyPackage; on any failure the files are removed.
Result<PublishedPackage> downloadVerifiedPackage(const UpdateConfig &config, const QString &version, const QString &dir,
                                                 const QByteArray &publicKeyPem, const DownloadProgress &progress = {});

// Removes a downloaded package with its signature and SHA-256 line.
void removeDownloaded(const PublishedPackage &package);

// The one command that installs a downloaded package, verifying it as root:
// "sudo /usr/libexec/kesta/kesta-instalar-atualizacao '<package>' '<signature>' <version>".
QString installCommand(const PublishedPackage &package);

// Whether the root step can run under the desktop's privilege prompt: /usr/bin/pkexec, the packaged
// helper and a display.
bool canInstallWithPrompt();

// Error codes of the root step run from the program (beside rootinstall's rooterror codes, which tell
// a refused package from a failed installation).
namespace updateerror {
inline constexpr char Cancelled[] = "update.cancelled"; // the administrator's password was not given
inline constexpr char RootStep[] = "update.rootstep"; // the helper could not be run
inline constexpr char NoPrompt[] = "update.noprompt"; // no privilege prompt here: the command is to be run by hand
} // namespace updateerror

// Runs the packaged helper as root through pkexec for `package` and waits for it (calling `whileWaiting`
// every tenth of a second, e.g. to keep a window painted). The error carries the helper's own reason
// (rootinstall::rooterror codes) or updateerror::Cancelled.
Status runRootStep(const PublishedPackage &package, const std::function<void()> &whileWaiting = {});

// What the helper's exit code and output (stdout and stderr together) mean for the window.
Status rootStepOutcome(int exitCode, const QByteArray &output);

// Starts, detached, a wait for process `pid` to end and then `program` (the program opened again
// after an update). Arguments are passed as such, never pasted into the command.
Status startProgramAfterExit(qint64 pid, const QString &program);

} // namespace kesta::update
