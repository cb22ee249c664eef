#pragma once

#include <QList>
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
// process exit code (ExitCode). The dispatcher has already checked the words against the command's
// table entry: every option is known, every option that takes a value has one, every access key
// typed is well formed; --help never reaches a command.
using Handler = int (*)(const QStringList &args, Io &io);

// The exit codes of every command (written in the manual page).
enum ExitCode : int {
    kDone = 0,     // what was asked was done
    kFailed = 1,   // it failed (or failed for some of the items): one line on stderr says why
    kWrongUsage = 2, // the command line is wrong: nothing was done
};

struct Option
{
    const char *name;  // "--tipo", "-o"
    const char *value; // what the value is ("TIPO", "ARQUIVO"); nullptr for an option without a value
    const char *help;
    const char *choices = nullptr; // the values the option takes, blank separated (offered by the shell completion)
};

// What the words that are not options are.
enum class Operands {
    None,        // no word besides the options
    Free,        // checked by the command
    Keys,        // access keys, one per word
    JoinedKey,   // one access key, maybe typed in groups ("3524 0511 ...")
    KeysOrFiles, // access keys or files (a word with a '/' or a '.', or an existing file, is a file)
    Files,       // files or folders
};

// One way of calling a command: its subcommand word (none for most), what follows it and its options.
struct Form
{
    const char *sub;      // nullptr: the form has no subcommand word
    const char *synopsis; // what follows "kesta-cli COMANDO [SUB]" in the usage line
    const char *help;     // one or more lines
    QList<Option> options;
    Operands operands = Operands::Free;
};

struct Command
{
    const char *name;
    Handler run;
    const char *summary; // one line for the list of commands
    QList<Form> forms;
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

// Writes "kesta-cli COMANDO: <why> (veja kesta-cli COMANDO --help)" to err as one line and returns 2:
// the one form of a wrong command line, for the checks a command makes itself.
int usageError(Io &io, const QString &why);

// Why a typed access key is not one ("tem 43 caracteres; a chave de acesso tem 44", "dígito verificador
// incorreto ..."); empty when it is well formed. `strict` adds the state, month and issuer checks.
QString keyProblem(const QString &typed, bool strict = false);

// The table the dispatcher works from (defined in cli/commands.cpp).
const QList<Command> &allCommands();

// The whole command line after the program's name: help, version, the checks of the table, then the
// command. Returns the exit code.
int runCommandLine(const QStringList &args, Io &io);

} // namespace kesta::cli
