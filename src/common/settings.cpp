/*
 * Resolves the program's known settings keys, each read from its environment variable first, then
 * the INI file, then the default in the static key table. The INI file is opened lazily by the
 * first read and kept in the Private block; reload() drops it so that the next read opens whatever
 * file configFile() names at that moment. setValue() and origin() go through value() so the file
 * is open before they touch it, and describe() walks the same table, masking secret keys.
 */
#include "common/settings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include <memory>

namespace kesta {

// The keys the program knows. The database password's default is the Firebird server's
// stock administrator password, as the program always used; change it for a real server.
static const QList<Settings::KeyInfo> s_keys = {
    {"data/folder", "KESTA_HOME", "", false, "writable data folder (default ~/.local/share/kesta)"},
    {"database/path", "KESTA_DATABASE", "", false, "database: a file path (embedded) or host:/path, host/port:/path (server); default <data>/KESTA.fdb"},
    {"database/user", "KESTA_DB_USER", "sysdba", false, "database user"},
    {"database/password", "KESTA_DB_PASSWORD", "masterkey", true, "database password"},
    {"database/forced_writes", "KESTA_DB_FORCED_WRITES", "1", false, "synchronous writes for a newly created database (1 or 0)"},
    {"nfe/environment", "KESTA_AMBIENTE", "producao", false, "producao or homologacao"},
    {"tls/ca_file", "KESTA_CA_FILE", "", false, "a CA file (PEM) trusted besides the system CAs and the shipped ICP-Brasil roots"},
    {"tls/extra_ca_files", "KESTA_EXTRA_CA_FILES", "", false, "more CA files (PEM), separated by ':'"},
    {"net/connect_timeout_ms", "KESTA_CONNECT_TIMEOUT_MS", "15000", false, "time to connect to a service"},
    {"net/receive_timeout_ms", "KESTA_RECEIVE_TIMEOUT_MS", "60000", false, "time to wait for the whole answer once connected"},
    {"mail/connect_timeout_ms", "KESTA_MAIL_CONNECT_TIMEOUT_MS", "30000", false, "time to connect to the mail server (SMTP)"},
    {"mail/response_timeout_ms", "KESTA_MAIL_RESPONSE_TIMEOUT_MS", "60000", false, "time to wait for each answer of the mail server"},
    {"urls/manual", "KESTA_MANUAL_URL", "", false, "manual address for F1 (default: the manual installed with the program)"},
    {"urls/update", "KESTA_UPDATE_URL", "", false, "update server, https (none until one is set: no check, no network at start-up)"},
    {"urls/site", "KESTA_SITE_URL", "", false, "product web site opened by \"Atualizar pelo Site\" (default: the update server)"},
    {"update/version_timeout_ms", "KESTA_UPDATE_VERSION_TIMEOUT_MS", "4000", false, "time to read the published version once connected"},
    {"update/download_stall_ms", "KESTA_UPDATE_STALL_MS", "60000", false, "a package download that receives nothing this long fails"},
    {"urls/portal", "KESTA_PORTAL_URL", "https://www.nfe.fazenda.gov.br/portal", false, "tax authority portal"},
    {"portal/host", "KESTA_PORTAL_HOST", "www.nfe.fazenda.gov.br", false, "host (and :port) of the portal's full query, reached over https only"},
    {"portal/tipo_conteudo", "KESTA_PORTAL_TIPO_CONTEUDO", "7PhJ+gAVw2g=", false, "the portal's content code of the full query (query key tipoConteudo)"},
    {"portal/challenge_hosts", "KESTA_PORTAL_CHALLENGE_HOSTS", "www.google.com www.gstatic.com www.recaptcha.net", false,
     "hosts whose frames the portal's image challenge loads (separated by blanks)"},
    {"portal/trusted_cert", "KESTA_PORTAL_TRUSTED_CERT", "", false,
     "a PEM file of certificates accepted for the portal host besides the system's (a stand-in portal)"},
    {"certificates/password_file", "KESTA_CERT_PASSWORD_FILE", "", false, "headless runs: file with certificate passwords (owner-only)"},
    {"certificates/use_keyring", "KESTA_USE_KEYRING", "1", false, "keep certificate passwords in the desktop keyring when one runs"},
    {"pkcs11/module", "KESTA_PKCS11_MODULE", "", false, "A3 tokens: PKCS#11 module (.so); empty: every module registered with p11-kit; nenhum: none"},
    {"pkcs11/use_keyring", "KESTA_PKCS11_USE_KEYRING", "0", false, "A3 tokens: keep the PIN in the desktop keyring (1) instead of asking once per session"},
    {"ui/notas_filtros", "KESTA_NOTAS_FILTROS", "1", false, "the notes window's filter panel: shown (1) or folded (0), as the user left it"},
    {"importacao/assinaturaInvalida", "KESTA_ASSINATURA_INVALIDA", "marcar", false,
     "import of an NF-e whose signature does not hold or that has none: marcar (imported, marked in the notes list) or recusar"},
    {"danfe/fatura", "KESTA_DANFE_FATURA", "0", false, "the DANFE prints the invoice and instalments block (cobr) when the note has one (1 or 0)"},
    {"nfe/exibir_erro_schema", "KESTA_EXIBIR_ERRO_SCHEMA", "0", false, "service errors raise instead of returning failure"},
};

// Holds the open INI file and its path; a null d means no file is open yet.
struct Settings::Private
{
    std::unique_ptr<QSettings> ini;
    QString path;
};

Settings &Settings::instance()
{
    // Constructed on the first call and shared by every caller for the rest of the process.
    static Settings settings;
    return settings;
}

const QList<Settings::KeyInfo> &Settings::keys()
{
    return s_keys;
}

// Scans the key table linearly; the returned pointer stays valid because the table is static. An
// unknown key gives nullptr.
const Settings::KeyInfo *Settings::find(const QString &key) const
{
    for (const KeyInfo &info : s_keys) {
        if (key == QLatin1String(info.key))
            return &info;
    }
    return nullptr;
}

QString Settings::configFile() const
{
    // A non-empty KESTA_CONFIG wins; otherwise the file is kesta/kesta.conf under the user's
    // generic config location.
    const QString env = qEnvironmentVariable("KESTA_CONFIG");
    if (!env.isEmpty())
        return env;
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)).filePath(QStringLiteral("kesta/kesta.conf"));
}

void Settings::reload()
{
    // Deleting Private also closes its QSettings; value() recreates it on the next read.
    delete d;
    d = nullptr;
}

QString Settings::value(const QString &key) const
{
    const KeyInfo *info = find(key);
    // An unknown key asserts in debug builds and reads as an empty string in release builds.
    Q_ASSERT_X(info, "Settings::value", qPrintable(key));
    if (!info)
        return {};
    // A set variable wins even when it is empty, so an empty KESTA_DB_USER hides both the file and
    // the default.
    if (qEnvironmentVariableIsSet(info->env))
        return qEnvironmentVariable(info->env);
    // The file is opened once, on the first read that reaches it, and reused until reload().
    if (!d) {
        d = new Private;
        d->path = configFile();
        d->ini = std::make_unique<QSettings>(d->path, QSettings::IniFormat);
    }
    if (d->ini->contains(key))
        return d->ini->value(key).toString();
    // A key absent from both the environment and the file falls back to its table default.
    return QString::fromUtf8(info->defaultValue);
}

int Settings::intValue(const QString &key) const
{
    bool ok = false;
    const int v = value(key).toInt(&ok);
    if (ok)
        return v;
    // A value that is not an integer falls back to the default: net/connect_timeout_ms set to
    // "abc" reads as 15000.
    if (const KeyInfo *info = find(key))
        return QString::fromUtf8(info->defaultValue).toInt();
    return 0;
}

void Settings::setValue(const QString &key, const QString &value)
{
    const KeyInfo *info = find(key);
    // Secret keys and unknown keys are refused, so a password is never written to the file.
    Q_ASSERT(info && !info->secret);
    if (!info || info->secret)
        return;
    // Makes sure d and its QSettings exist before writing.
    this->value(key); // opens the file
    d->ini->setValue(key, value);
    // Flushes to disk at once; an environment override still wins on later reads.
    d->ini->sync();
}

QString Settings::origin(const QString &key) const
{
    const KeyInfo *info = find(key);
    if (!info)
        return {};
    // Uses the same precedence test as value(), so the reported origin matches the value actually
    // returned.
    if (qEnvironmentVariableIsSet(info->env))
        return QStringLiteral("env");
    // Opens the INI file if no read has done so yet.
    value(key);
    return d->ini->contains(key) ? QStringLiteral("file") : QStringLiteral("default");
}

QStringList Settings::describe() const
{
    QStringList lines;
    for (const KeyInfo &info : s_keys) {
        const QString key = QString::fromUtf8(info.key);
        // Secret values are replaced by asterisks; origin still names where they came from.
        const QString v = info.secret ? QStringLiteral("******") : value(key);
        lines << QStringLiteral("%1 = %2 (%3)").arg(key, v, origin(key));
    }
    return lines;
}

QString Settings::dataDir() const
{
    const QString v = value(QStringLiteral("data/folder"));
    // An empty setting selects kesta under the user's generic data location.
    if (!v.isEmpty())
        return QDir::cleanPath(v);
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(QStringLiteral("kesta"));
}

QString Settings::databaseSetting() const
{
    const QString v = value(QStringLiteral("database/path"));
    if (!v.isEmpty())
        return v;
    // The default database file is KESTA.fdb inside the data folder.
    return QDir(dataDir()).filePath(QStringLiteral("KESTA.fdb"));
}

QString Settings::databaseUser() const
{
    return value(QStringLiteral("database/user"));
}

QString Settings::databasePassword() const
{
    return value(QStringLiteral("database/password"));
}

bool Settings::homologation() const
{
    // Any value starting with "hom", in any case, selects homologation; every other value,
    // including the default "producao", means production.
    return value(QStringLiteral("nfe/environment")).startsWith(QLatin1String("hom"), Qt::CaseInsensitive);
}

} // namespace kesta
