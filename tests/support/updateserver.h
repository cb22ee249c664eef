#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace kesta::test {

// Drives tests/support/update_test_server.py: HTTPS on 127.0.0.1 (server.crt of the test PKI) serving
// a folder laid out as the update server: programas/info/KESTA.info and programas/KESTA_<v>_amd64.deb
// with .sig and .sha256. Prefixes of url() change how files are served (see the script).
class UpdateServer
{
public:
    UpdateServer();
    ~UpdateServer();
    UpdateServer(const UpdateServer &) = delete;
    UpdateServer &operator=(const UpdateServer &) = delete;

    bool start();
    void stop();
    // https://127.0.0.1:PORT, or .../<mode> ("slow", "truncated", "http-redirect", "stall")
    QString url(const QString &mode = {}) const;
    QString root() const { return m_root.path(); }

    bool publishVersion(const QByteArray &text);
    // Builds a small package "kesta" at `packageVersion` (default: `version`), publishes it under the
    // name of `version`, signed with the test key, with its SHA-256 line. Returns the package's path
    // on the server, empty on failure.
    QString publishPackage(const QString &version, const QString &packageVersion = {});

    // The test key pair (made when the build was configured).
    static QString privateKeyFile();
    static QByteArray publicKeyPem();
    // `openssl pkeyutl -sign -rawin`, as a release manager signs.
    static bool sign(const QString &file, const QString &signatureFile, const QString &privateKey = privateKeyFile());

private:
    QTemporaryDir m_root;
    QProcess m_process;
    quint16 m_port = 0;
};

// The kesta-cli built with the test key.
QString cliTestkeyPath();
// The update's root helper (kesta-instalar-atualizacao) built with the test key; empty when not built.
QString helperTestkeyPath();

// Makes `dir` a throwaway dpkg root: an empty package database and a log folder, so that the root
// step installs there (rootinstall::InstallTarget) and never onto this machine.
bool makeDpkgRoot(const QString &dir);

} // namespace kesta::test
