#include "cli/commands.h"

#include "common/settings.h"

namespace kesta::cli {

// Every setting with its value and where it came from; secrets are shown as asterisks.
int runConfig(const QStringList &args, Io &io)
{
    if (!args.isEmpty())
        return usageError(io, QStringLiteral("argumento inesperado: ") + args.first());
    const Settings &s = Settings::instance();
    io.out << "Arquivo: " << s.configFile() << "\n";
    for (const QString &line : s.describe())
        io.out << line << "\n";
    io.out << "\nCada chave pode vir de uma variável de ambiente:\n";
    for (const Settings::KeyInfo &k : Settings::keys())
        io.out << "  " << k.env << "  " << k.key << "  - " << k.help << "\n";
    return 0;
}

} // namespace kesta::cli
