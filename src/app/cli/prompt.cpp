#include "cli/prompt.h"

#include "common/secrets.h"
#include "common/terminaltext.h"

#include <cstdio>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace kesta::cli {

// Reads a password from the terminal with echo off; from a pipe, reads one line as it comes.
// Never from the command line, where other users could see it.
std::optional<QString> askPassword(Io &io, const companies::PasswordRequest &request)
{
    io.out.flush();
    const bool tty = ::isatty(STDIN_FILENO);
    if (!request.warning.isEmpty()) {
        io.err << "Atenção: " << request.warning << "\n";
        io.err.flush();
    }
    if (tty) {
        if (request.pin)
            io.err << (request.retry ? "PIN incorreto. " : "") << "PIN do token (" << terminal::safeText(request.label) << "): ";
        else
            io.err << (request.retry ? "Senha incorreta. " : "")
                   << (companies::isMailSecretId(request.serial) ? "Senha da conta de e-mail (" : "Senha do certificado (")
                   << terminal::safeText(request.label) << "): ";
        io.err.flush();
    }
    termios old = {};
    const bool hide = tty && ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (hide) {
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    line.reserve(256); // grown in place: no copy of a partial password is left behind in freed memory
    bool got = false;
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
        got = true;
        if (c == '\n')
            break;
        line.push_back(char(c));
    }
    if (hide) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        io.err << "\n";
        io.err.flush();
    }
    if (!got)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    QString password = QString::fromStdString(line);
    secrets::wipe(line);
    return password;
}

} // namespace kesta::cli
