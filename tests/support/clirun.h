#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace kesta::test {

// What a run of kesta-cli gave: its exit code (-1 when it crashed or did not end) and its output.
struct CliRun
{
    int code = -1;
    QString out;
    QString err;
};

// The kesta-cli of this build.
QString cliPath();

// Runs kesta-cli with `args`, `input` on its stdin (then closed) and `env` as its environment, and
// waits up to two minutes for it to end.
CliRun runCli(const QStringList &args, const QByteArray &input = {},
              const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

} // namespace kesta::test
