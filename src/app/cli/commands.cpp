#include "cli/commands.h"

namespace kesta::cli {

const QList<Command> &allCommands()
{
    static const QList<Command> commands = {
        {"db", &runDb,
         "kesta-cli db status              where the database is, its version, note and recipient counts\n"
         "kesta-cli db upgrade             bring the database to the current version"},
        {"certificados", &runCertificados,
         "kesta-cli certificados listar    installed certificates: serial, holder, CPF/CNPJ, state, expiry, kind\n"
         "kesta-cli certificados importar ARQUIVO   install a PKCS#12 (.pfx/.p12); the password is asked, never an argument\n"
         "kesta-cli certificados remover SERIE      remove an installed certificate"},
    };
    return commands;
}

} // namespace kesta::cli
