#pragma once

#include "common/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The checks a package passes before it may be installed, shared by the user's side (the download,
// updatepackage) and the root side (the helper, rootinstall).
namespace kesta::update {

// "KESTA_<version>_amd64.deb"; empty when `version` is not a version text.
QString packageFileName(const QString &version);

// The largest package the program downloads and checks.
inline constexpr qint64 kMaxPackageBytes = 512ll * 1024 * 1024;
// The largest signature or SHA-256 line read.
inline constexpr qint64 kMaxSmallFileBytes = 4096;

// An empty key refuses everything: the program was built without one.
Status requireKey(const QByteArray &publicKeyPem);

// The Ed25519 signature `signature` of `data` (as `openssl pkeyutl -sign -rawin` writes it) checks
// with `publicKeyPem`.
Status checkSignature(QByteArrayView data, QByteArrayView signature, const QByteArray &publicKeyPem);

// The package's own name is "kesta" and its version `version` (dpkg-deb --field).
Status checkPackageFields(const QString &packagePath, const QString &version);

// The environment the package tools run with: a fixed PATH and locale, nothing of the caller's.
QProcessEnvironment toolEnvironment();

struct ToolRun
{
    bool started = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
// Runs `program` (an absolute path) with the tool environment and waits up to `timeoutMs` (-1: no
// limit). With `forward` its output goes to this process's own, else it is collected.
ToolRun runTool(const QString &program, const QStringList &args, int timeoutMs = 60000, bool forward = false);

} // namespace kesta::update
