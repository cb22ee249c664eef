#pragma once

#include "common/result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The root step of an update: what the packaged helper (kesta-instalar-atualizacao, run as root by
// pkexec or sudo) does with a package a user downloaded. The user's files are never installed: they
// are opened without following a link, copied into a new folder only root can reach, and the copy is
// verified (Ed25519 signature with the key compiled into the helper, the package's own name and
// version, newer than the installed one) and installed. Nothing here reads the environment; the
// programs it runs get a fixed environment and absolute paths.
//
// The helper's main (src/app/main_update_helper.cpp) passes the system target and its fixed staging
// folder; only the tests pass a throwaway dpkg root.
namespace kesta::update::rootinstall {

// Where the package installs the helper (and the polkit action names it).
inline constexpr char kHelperPath[] = "/usr/libexec/kesta/kesta-instalar-atualizacao";
// Where the helper makes its own folder for the copy (root-owned, sticky: a user can neither enter
// nor replace the folder the helper made).
inline constexpr char kStagingParent[] = "/var/tmp";

// The helper's exit codes (pkexec itself exits 126 when the prompt was dismissed, 127 when refused).
enum ExitCode : int { Installed = 0, BadArguments = 2, Refused = 3, InstallFailed = 4 };

// Error codes of this step's errors.
namespace rooterror {
inline constexpr char Arguments[] = "update.root.arguments";
inline constexpr char Refused[] = "update.root.refused";
inline constexpr char Install[] = "update.root.install";
} // namespace rooterror

// What the caller asks for: the package, its signature and the version it must be.
struct Request
{
    QString packagePath; // absolute, ".../KESTA_<version>_amd64.deb"
    QString signaturePath; // the package's path + ".sig"
    QString version; // four numbers, as published
};

// Exactly three arguments, PACOTE ASSINATURA VERSAO: absolute clean paths of the published names of
// that version, in one folder; no options of any kind.
Result<Request> parseArguments(const QStringList &args);

// Where the copy is installed: the system (an empty root: /usr/bin/apt-get, which also brings the
// dependencies), or a throwaway dpkg root made by a test (/usr/bin/dpkg --root).
struct InstallTarget
{
    QString dpkgRoot;
};

// A verified copy in a folder of its own; the folder and the copy are removed when this goes.
class StagedPackage
{
public:
    StagedPackage() = default;
    StagedPackage(QString folder, QString packagePath, QString version);
    StagedPackage(StagedPackage &&other) noexcept;
    StagedPackage &operator=(StagedPackage &&other) noexcept;
    StagedPackage(const StagedPackage &) = delete;
    StagedPackage &operator=(const StagedPackage &) = delete;
    ~StagedPackage();

    QString folder() const { return m_folder; }
    QString packagePath() const { return m_packagePath; }
    QString version() const { return m_version; }
    void remove();

private:
    QString m_folder;
    QString m_packagePath;
    QString m_version;
};

// Copies the request's package into a new 0700 folder under `stagingParent` (which must be a real
// folder of root or of this user that others cannot write, or a sticky one) and verifies the copy:
// the signature (read the same careful way) with `publicKeyPem`, then the package's name ("kesta")
// and version with dpkg-deb. On any failure nothing is left.
Result<StagedPackage> stageVerifiedCopy(const Request &request, const QByteArray &publicKeyPem, const QString &stagingParent);

// The version of kesta installed in `target` (empty when none).
Result<QString> installedVersion(const InstallTarget &target);

// Refuses a version that is not newer than the installed one (no downgrade, no reinstall).
Status checkNewerThanInstalled(const QString &version, const InstallTarget &target);

// Installs a verified copy into `target`; the output of apt-get or dpkg goes to this process's own.
Status installStaged(const StagedPackage &staged, const InstallTarget &target);

// The whole root step: stage and verify, no downgrade, install, remove the copy. The returned error's
// code tells the exit code (exitCodeFor).
Status verifyAndInstall(const Request &request, const QByteArray &publicKeyPem, const QString &stagingParent, const InstallTarget &target);
int exitCodeFor(const Status &status);

// The helper's first steps, before anything else runs: every inherited descriptor above 2 closed (and
// 0-2 open), signals back to their defaults, limits that could cut a file short lifted, a fixed
// environment, umask 022, "/" as working folder.
void resetProcessState();

} // namespace kesta::update::rootinstall
