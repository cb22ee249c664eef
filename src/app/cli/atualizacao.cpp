/*
 * Implements the update command. It compares the installed version with the one the configured
 * update server publishes. Unless `--verificar` was given, it then downloads the newer package,
 * has it verified, and prints the command that installs it. Every step that cannot go on ends
 * through fail(), and nothing is installed from here.
 */
#include "cli/commands.h"

#include "common/paths.h"
#include "common/terminaltext.h"
#include "update/releasekey.h"
#include "update/updatechecker.h"
#include "update/updatepackage.h"
#include "update/version.h"

namespace kesta::cli {

int runAtualizacao(const QStringList &args, Io &io)
{
    // `--verificar` is the only accepted word. Any other word, including an operand, is a usage
    // error raised before the server is contacted.
    bool onlyCheck = false;
    for (const QString &a : args) {
        if (a == QLatin1String("--verificar")) {
            onlyCheck = true;
        } else {
            return usageError(io, QStringLiteral("argumento inesperado: ") + a);
        }
    }
    update::TUpdateChecker checker;
    if (!checker.config().configured())
        return fail(io, QStringLiteral("Nenhum servidor de atualização configurado (urls/update ou KESTA_UPDATE_URL)."));
    const QString own = checker.VersaoAtual();
    const QString published = checker.VersaoSite();
    io.out << "Versão instalada: " << own << "\n";
    // A failed connection comes back as the unreachableVersion() sentinel rather than a version.
    // It is tested before parsing so that the connection error from lastError() is reported, not a
    // bad-version message.
    if (published == update::TUpdateChecker::unreachableVersion()) {
        io.out << "Versão publicada: não disponível\n";
        io.out.flush();
        return fail(io, QStringLiteral("#falha na conexão: ") + checker.lastError());
    }
    io.out << "Versão publicada: " << terminal::safeText(published) << "\n";
    if (!update::parseVersion(published)) {
        io.out.flush();
        // The message quotes at most the first 40 characters of the published text.
        return fail(io, QStringLiteral("A versão publicada \"%1\" não é um número de versão.").arg(published.left(40)));
    }
    // A published version equal to or older than the installed one counts as up to date, so
    // nothing is downloaded.
    if (!update::isNewer(published, own)) {
        io.out << "Aplicativo Atualizado!\n";
        return 0;
    }
    io.out << "Nova Versão Disponível!\n";
    if (onlyCheck)
        return 0;

    // The data folder must be in place before anything is downloaded; a failure here stops the
    // command.
    if (Status s = paths::ensureDataDir(); !s)
        return fail(io, s.error().fullText());
    io.out << "Baixando " << update::packageFileName(published) << " ...\n";
    io.out.flush();
    const auto package = update::downloadVerifiedPackage(checker.config(), published, update::downloadDir(), update::builtInUpdateKey());
    // An error here means the download or its verification did not succeed, and no package path is
    // printed.
    if (!package) {
        io.out.flush();
        return fail(io, package.error().fullText());
    }
    io.out << "Pacote baixado e verificado (assinatura e SHA-256): " << package->packagePath << "\n";
    // The command verifies the package again, as root, from a copy of its own before installing it.
    io.out << "Para instalar, feche o KESTA e rode como administrador:\n" << update::installCommand(*package) << "\n";
    // Success means the package is ready, not installed; installation is left to the printed
    // command.
    return 0;
}

} // namespace kesta::cli
