// kesta-instalar-atualizacao: the root step of an update, run by pkexec (its own polkit action) or by
// sudo. Takes exactly PACOTE ASSINATURA VERSAO, trusts nothing of its caller (environment,
// descriptors, signals, limits are reset first), verifies a copy of the package only root can reach
// with the key compiled into this program, refuses a version that is not newer than the installed one,
// and installs the copy with /usr/bin/apt-get. No option changes where or what it installs.
#include "update/releasekey.h"
#include "update/rootinstall.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

#include <unistd.h>

namespace {

constexpr char kPrefix[] = "kesta-instalar-atualizacao: ";

void say(FILE *to, const QString &text)
{
    std::fputs(kPrefix, to);
    std::fputs(text.toUtf8().constData(), to);
    std::fputc('\n', to);
    std::fflush(to);
}

} // namespace

int main(int argc, char **argv)
{
    using namespace kesta::update;
    rootinstall::resetProcessState();

    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QFile::decodeName(argv[i]);
    // Qt sees no argument of the caller's.
    int qtArgc = 1;
    char name[] = "kesta-instalar-atualizacao";
    char *qtArgv[] = { name, nullptr };
    QCoreApplication app(qtArgc, qtArgv);

    const auto request = rootinstall::parseArguments(args);
    if (!request) {
        say(stderr, request.error().fullText());
        return rootinstall::BadArguments;
    }
    if (::geteuid() != 0) {
        say(stderr,
            QStringLiteral("Este programa instala a atualização como administrador: rode-o com sudo (ou pelo KESTA, que usa o "
                           "pkexec). Nada foi instalado."));
        return rootinstall::BadArguments;
    }
    const kesta::Status done = rootinstall::verifyAndInstall(*request, builtInUpdateKey(), QString::fromLatin1(rootinstall::kStagingParent),
                                                             rootinstall::InstallTarget {});
    if (!done) {
        say(stderr, done.error().fullText());
        return rootinstall::exitCodeFor(done);
    }
    say(stdout, QStringLiteral("KESTA %1 instalado.").arg(request->version));
    return rootinstall::Installed;
}
