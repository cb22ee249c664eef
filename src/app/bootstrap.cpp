/*
 * Opens the program's data module: it makes the data folder, renames hidden issuer folders,
 * creates the module from settings and refuses a database whose data version is above
 * kCurrentVersion. openDataModuleUpgradingNew does the same, and for a local file that did not
 * exist before the call it then runs the upgrader from the stamped version. A second PodeExecutar
 * then confirms the database reached the current version. describeDatabase names the database file
 * and says whether it is on a server or embedded.
 */
#include "app/bootstrap.h"

#include "common/paths.h"
#include "common/settings.h"
#include "common/xmlstorepath.h"

#include "database/connection.h"
#include "database/schema.h"
#include "database/upgrader.h"

#include <QFileInfo>

namespace kesta::app {

Result<std::unique_ptr<db::DmNota>> openDataModule()
{
    const Status dir = paths::ensureDataDir();
    if (!dir)
        return dir.error();
    // Issuer folders an earlier version hid behind a leading dot.
    xmlstore::renameHiddenIssuerFolders(paths::notesDir());
    auto dm = db::DmNota::createFromSettings();
    if (!dm)
        return dm;
    // A database a newer program has upgraded may keep its data in forms this one does not know.
    if (const int v = dm.value()->VersaoDados(); v > db::kCurrentVersion)
        return makeError(QStringLiteral("db.newer"),
                         QStringLiteral("O banco de dados está na versão %1, mais nova que a deste programa (%2): atualize o programa.")
                             .arg(v)
                             .arg(db::kCurrentVersion));
    return dm;
}

Result<std::unique_ptr<db::DmNota>> openDataModuleUpgradingNew()
{
    const db::ConnectionParams params = db::paramsFromSettings();
    // This is checked before opening, since opening may leave the file in place. A remote database
    // is never treated as new.
    const bool isNew = !db::isRemote(params.database) && !QFileInfo::exists(params.database);
    auto dm = openDataModule();
    // A failure, or a database that already existed, is returned as it is, without an upgrade.
    if (!dm || !isNew)
        return dm;
    dm.value()->PodeExecutar(); // stamps the new file as 1000
    auto up = db::Upgrader::connect(params);
    if (!up)
        return up.error();
    db::Upgrader &u = *up.value();
    u.run(u.readVersion(), [](const QString &) {});
    if (!u.errors().isEmpty()) {
        // The message names the error file, or the reason it could not be written.
        auto file = u.writeErrorFile(paths::dataDir());
        return makeError(QStringLiteral("db.upgrade"),
                         QStringLiteral("A atualização do banco de dados novo falhou; veja %1").arg(file ? file.value() : file.error().message));
    }
    if (!dm.value()->PodeExecutar())
        return makeError(QStringLiteral("db.upgrade"), QStringLiteral("O banco de dados novo não chegou à versão atual."));
    return dm;
}

QString describeDatabase()
{
    const db::ConnectionParams p = db::paramsFromSettings();
    return db::isRemote(p.database) ? QStringLiteral("%1 (servidor, usuário %2)").arg(p.database, p.user)
                                    : QStringLiteral("%1 (embarcado)").arg(p.database);
}

} // namespace kesta::app
