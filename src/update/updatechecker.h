#pragma once

#include "common/result.h"

#include <QString>

namespace kesta::update {

// Where and how the update check talks to the update server (settings urls/update,
// update/version_timeout_ms, update/download_timeout_ms, net/connect_timeout_ms).
struct UpdateConfig
{
    QString serverUrl; // empty: no check, no network
    int connectTimeoutMs = 15000;
    int versionTimeoutMs = 4000; // the published version: the whole answer within this time
    int stallTimeoutMs = 60000; // a download that receives nothing this long fails

    static UpdateConfig fromSettings();
    bool configured() const { return !serverUrl.trimmed().isEmpty(); }
    // <server>/programas/info/<NAME>.info, <server>/programas/<file>
    QString versionFileUrl(const QString &programName = QStringLiteral("KESTA")) const;
    QString programFileUrl(const QString &fileName) const;
};

// `VersaoDoExecutavel`: the version text of a program file. The running program (an empty path, or
// the path of this executable) carries its version built in: the same text as the main window's
// caption. Other files carry no version the program can read: "No Version Info Available.".
Result<QString> VersaoDoExecutavel(const QString &fileName = {});

// The program's own version text (four numbers).
QString builtInVersion();

// `TUpdateChecker`: the own and the published version, each read once.
class TUpdateChecker
{
public:
    explicit TUpdateChecker(const QString &FileName = {}, UpdateConfig config = UpdateConfig::fromSettings());

    // The version of FileName; empty when it has none (the error is in lastError()).
    QString VersaoAtual();
    // The published version text, trimmed; "0.0.0.0" when the server cannot be reached or answers
    // with an error (also when no server is configured). lastError() says why.
    QString VersaoSite();
    bool Atualizado();
    bool UpdateAvailable();
    // "KESTA 1.1.0.0 disponível"
    QString UpdateAvailableString();

    QString lastError() const { return m_lastError; }
    const UpdateConfig &config() const { return m_config; }

    static QString unreachableVersion() { return QStringLiteral("0.0.0.0"); }

private:
    QString FFileName;
    QString FVersaoAtual;
    QString FVersaoSite;
    bool m_readAtual = false;
    bool m_readSite = false;
    UpdateConfig m_config;
    QString m_lastError;
};

} // namespace kesta::update
