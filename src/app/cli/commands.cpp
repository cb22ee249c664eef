#include "cli/commands.h"

namespace kesta::cli {

const QList<Command> &allCommands()
{
    static const QList<Command> commands = {
        {"db", &runDb,
         "kesta-cli db status              where the database is, its version, note and recipient counts\n"
         "kesta-cli db upgrade             bring the database to the current version"},
    };
    return commands;
}

} // namespace kesta::cli
