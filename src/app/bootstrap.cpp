#include "app/bootstrap.h"

#include "common/paths.h"
#include "common/settings.h"

#include "database/connection.h"

namespace kesta::app {

Result<std::unique_ptr<db::DmNota>> openDataModule()
{
    const Status dir = paths::ensureDataDir();
    if (!dir)
        return dir.error();
    return db::DmNota::createFromSettings();
}

QString describeDatabase()
{
    const db::ConnectionParams p = db::paramsFromSettings();
    return db::isRemote(p.database) ? QStringLiteral("%1 (servidor, usuário %2)").arg(p.database, p.user)
                                    : QStringLiteral("%1 (embarcado)").arg(p.database);
}

} // namespace kesta::app
