/*
 * Runs the built kesta-cli as a child process and gathers its exit code and output.
 */
#include "support/clirun.h"

#include <QProcess>

namespace kesta::test {

QString cliPath()
{
#ifdef KESTA_CLI_PATH
    return QStringLiteral(KESTA_CLI_PATH);
#else
    return {};
#endif
}

CliRun runCli(const QStringList &args, const QByteArray &input, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(cliPath(), args);
    p.write(input);
    p.closeWriteChannel();
    CliRun r;
    // On timeout r is returned untouched, with code -1 and no output; a crash also keeps code -1
    // but still reads the output.
    if (!p.waitForFinished(120000))
        return r;
    if (p.exitStatus() == QProcess::NormalExit)
        r.code = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

} // namespace kesta::test
