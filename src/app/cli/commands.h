#pragma once

#include <QStringList>
#include <QTextStream>

namespace kesta::cli {

// What a command writes to: stdout and stderr, handed in so tests can capture them.
struct Io
{
    QTextStream &out;
    QTextStream &err;
};

// A command receives the words after its name ("kesta-cli db status" -> {"status"}) and returns the
// process exit code: 0 ok, non-zero after one line on err saying what went wrong.
using Handler = int (*)(const QStringList &args, Io &io);

struct Command
{
    const char *name;
    Handler run;
    const char *usage; // one or more "kesta-cli ..." lines for --help
};

// One line per command; each is defined in cli/<name>.cpp.
int runDb(const QStringList &args, Io &io);
int runCertificados(const QStringList &args, Io &io);
int runImportar(const QStringList &args, Io &io);
int runConsultar(const QStringList &args, Io &io);
int runBaixar(const QStringList &args, Io &io);
int runConfig(const QStringList &args, Io &io);
int runNotas(const QStringList &args, Io &io);
int runDestinatarios(const QStringList &args, Io &io);
int runManifestar(const QStringList &args, Io &io);
int runBaixarXml(const QStringList &args, Io &io);
int runDanfe(const QStringList &args, Io &io);
int runEmail(const QStringList &args, Io &io);
int runEventos(const QStringList &args, Io &io);
int runExportar(const QStringList &args, Io &io);
int runAtualizacao(const QStringList &args, Io &io);

// A message on one line (database and transport texts carry line breaks), safe for a terminal
// (common/terminaltext.h: no control character of a server's or a file's text reaches the screen).
QString oneLine(const QString &text);

// Writes "kesta-cli: <message>" to err as one line and returns 1, the exit code of a failed command.
int fail(Io &io, const QString &message);

// The table main_cli.cpp dispatches on (defined in cli/commands.cpp).
const QList<Command> &allCommands();

} // namespace kesta::cli
