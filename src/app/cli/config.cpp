#include "cli/commands.h"

#include "common/settings.h"
#include "common/terminaltext.h"

#include <QHash>

namespace kesta::cli {

namespace {

// The keys whose value is one of a few words.
const QHash<QString, QStringList> kChoices = {
    {QStringLiteral("importacao/assinaturaInvalida"), {QStringLiteral("marcar"), QStringLiteral("recusar")}},
    {QStringLiteral("nfe/environment"), {QStringLiteral("producao"), QStringLiteral("homologacao")}},
};

// Writes one key to the settings file; secrets never go there (they come from the environment or
// the keyring). A key or value that cannot be written is wrong usage: nothing is written.
int setConfig(const QString &key, const QString &value, Io &io)
{
    const Settings::KeyInfo *info = nullptr;
    for (const Settings::KeyInfo &k : Settings::keys()) {
        if (key == QLatin1String(k.key))
            info = &k;
    }
    if (!info)
        return usageError(io, QStringLiteral("chave desconhecida: %1 (kesta-cli config lista as chaves)").arg(terminal::safeText(key)));
    if (info->secret)
        return usageError(io, QStringLiteral("%1 é um segredo e não é gravado no arquivo de configuração; use a variável %2")
                            .arg(key, QString::fromLatin1(info->env)));
    if (const auto choices = kChoices.constFind(key); choices != kChoices.cend() && !choices->contains(value))
        return usageError(io, QStringLiteral("valor inválido para %1: \"%2\" (use %3)")
                            .arg(key, terminal::safeText(value), choices->join(QStringLiteral(" ou "))));
    Settings &s = Settings::instance();
    s.setValue(key, value);
    io.out << key << " = " << terminal::safeText(s.value(key)) << " (" << s.origin(key) << ")\n";
    return 0;
}

} // namespace

// Every setting with its value and where it came from; secrets are shown as asterisks.
int runConfig(const QStringList &args, Io &io)
{
    if (args.size() == 2)
        return setConfig(args[0], args[1], io);
    if (!args.isEmpty())
        return usageError(io, QStringLiteral("argumento inesperado: ") + args.first());
    const Settings &s = Settings::instance();
    io.out << "Arquivo: " << s.configFile() << "\n";
    for (const QString &line : s.describe())
        io.out << terminal::safeText(line) << "\n";
    io.out << "\nCada chave pode vir de uma variável de ambiente:\n";
    for (const Settings::KeyInfo &k : Settings::keys())
        io.out << "  " << k.env << "  " << k.key << "  - " << k.help << "\n";
    return 0;
}

} // namespace kesta::cli
