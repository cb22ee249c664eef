/*
 * Gives each test its own temporary root holding a data folder and a config file. It points
 * KESTA_HOME and KESTA_CONFIG at them and reloads Settings. The destructor restores the earlier
 * variables and reloads again.
 */
#include "support/testenv.h"

#include "common/settings.h"

#include <QDir>

namespace kesta::test {

TestEnv::TestEnv()
    : m_root(std::make_unique<QTemporaryDir>())
{
    // qgetenv gives a null array for an unset variable. The destructor then unsets it instead of
    // setting it to empty text.
    m_oldHome = qgetenv("KESTA_HOME");
    m_oldConfig = qgetenv("KESTA_CONFIG");
    QDir(m_root->path()).mkpath(QStringLiteral("data"));
    qputenv("KESTA_HOME", dataDir().toUtf8());
    qputenv("KESTA_CONFIG", configFile().toUtf8());
    // Reloaded only after both variables point into the temporary root.
    Settings::instance().reload();
}

TestEnv::~TestEnv()
{
    if (m_oldHome.isNull())
        qunsetenv("KESTA_HOME");
    else
        qputenv("KESTA_HOME", m_oldHome);
    if (m_oldConfig.isNull())
        qunsetenv("KESTA_CONFIG");
    else
        qputenv("KESTA_CONFIG", m_oldConfig);
    Settings::instance().reload();
}

QString TestEnv::dataDir() const
{
    return QDir(m_root->path()).filePath(QStringLiteral("data"));
}

QString TestEnv::path(const QString &relative) const
{
    return QDir(m_root->path()).filePath(relative);
}

QString TestEnv::configFile() const
{
    return QDir(m_root->path()).filePath(QStringLiteral("kesta.conf"));
}

QString testDataDir()
{
    const QString env = qEnvironmentVariable("KESTA_TEST_DATA");
    // KESTA_TEST_DATA overrides the folder compiled in from the source tree.
    return env.isEmpty() ? QStringLiteral(KESTA_SOURCE_DIR "/tests/data") : env;
}

QString buildDir()
{
    return qEnvironmentVariable("KESTA_TEST_BIN");
}

} // namespace kesta::test
