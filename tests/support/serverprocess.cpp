/*
 * Shared start and stop for the Python test servers. startServerProcess launches a prepared
 * QProcess and reads its first output line as the port. stopServerProcess shuts the server down in
 * escalating steps.
 */
#include "support/serverprocess.h"

#include <QDeadlineTimer>

namespace kesta::test {

quint16 startServerProcess(QProcess &process, const char *what)
{
    process.start();
    if (!process.waitForStarted(10000)) {
        qWarning("%s did not start: %s", what, qPrintable(process.errorString()));
        return 0;
    }
    QDeadlineTimer deadline(15000);
    QByteArray line;
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        if (process.canReadLine()) {
            // Only the first line counts; later output stays unread.
            line = process.readLine().trimmed();
            break;
        }
        process.waitForReadyRead(100);
    }
    bool ok = false;
    // Non-numeric text, or no line before the deadline or exit, gives ok false and so port 0.
    const quint16 port = quint16(line.toUInt(&ok));
    return ok ? port : 0;
}

void stopServerProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    // Closing input asks the server to stop; terminate and kill follow only if it ignores that.
    process.closeWriteChannel();
    if (!process.waitForFinished(5000)) {
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
}

} // namespace kesta::test
