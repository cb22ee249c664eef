// A second process for the single-instance tests.
//   singleinstance_helper <identity> try [waitMs]  exit 0 when it may run, 3 when refused
//   singleinstance_helper <identity> crash          takes the lock, prints "locked", then dies by SIGKILL
//   singleinstance_helper <identity> hold           takes the lock, prints "locked", holds it until stdin closes
#include "ui/singleinstance.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    kesta::ui::SingleInstance instance(args.at(1));
    const int waitMs = args.size() > 3 ? args.at(3).toInt() : 0;
    const bool refused = instance.ActivatePreviousInstance(waitMs);
    if (args.at(2) == QLatin1String("crash")) {
        if (refused)
            return 3;
        std::puts("locked");
        std::fflush(stdout);
        std::raise(SIGKILL);
    }
    if (args.at(2) == QLatin1String("hold")) {
        if (refused)
            return 3;
        std::puts("locked");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
    }
    return refused ? 3 : 0;
}
