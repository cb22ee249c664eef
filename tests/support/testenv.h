#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace kesta::test {

// A private world for one test: a temporary data folder and config file, selected through the
// environment (KESTA_HOME, KESTA_CONFIG) so the code under test finds them the way it would in use.
class TestEnv
{
public:
    TestEnv();
    ~TestEnv();

    QString dataDir() const;
    QString path(const QString &relative) const; // inside the temporary root
    QString configFile() const;

private:
    std::unique_ptr<QTemporaryDir> m_root;
    QByteArray m_oldHome, m_oldConfig;
};

// tests/data
QString testDataDir();
// The build tree's top folder (for programs built beside the tests).
QString buildDir();

} // namespace kesta::test
