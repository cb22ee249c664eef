#pragma once

#include "support/testenv.h"

#include "database/dmnota.h"
#include "database/schema.h"

#include <memory>

namespace kesta::test {

// A fresh database for one test, at the version asked for. Embedded (a file in the test's data
// folder) by default; when KESTA_TEST_FB_SERVER names a Firebird server (CI runs every db test once
// more against one on 127.0.0.1), a new database on that server. The settings (KESTA_DATABASE,
// KESTA_DB_USER, KESTA_DB_PASSWORD) point at it, so code that opens the database from the settings
// finds the same one. Tests go without synchronous writes; forcedWrites gives the database a user's
// database has (benchmarks that time the commits).
// A CPF/CNPJ given as a number, as the tests write them.
inline CpfCnpj doc(qint64 number)
{
    return CpfCnpj::fromNumber(number);
}

class DbFixture
{
public:
    explicit DbFixture(int version = db::kCurrentVersion, bool forcedWrites = false);
    ~DbFixture();

    bool ok() const { return m_dm != nullptr; }
    QString error() const { return m_error; }

    TestEnv &env() { return m_env; }
    db::ConnectionParams params() const { return m_params; }
    db::DmNota &dm() { return *m_dm; }
    db::Connection &conn() { return m_dm->connection(); }
    bool onServer() const;

    // Closes the data module (e.g. so another process or a fresh module can be tested).
    void closeDataModule() { m_dm.reset(); }

    // Brings a database at 1000 to `version` by running the scripts directly and stamping it.
    static Status applyScriptsUpTo(db::Connection &c, int version);

    // Inserts a recipient row (ATIVO 'S', valid a year from today unless given).
    static Status addRecipient(db::Connection &c, qint64 cpfcnpj, const QString &name, const QString &serial = QStringLiteral("01AB"),
                               const QDate &validUntil = {}, const QString &uf = QStringLiteral("SP"));
    static Status addRecipient(db::Connection &c, CpfCnpj cpfcnpj, const QString &name, const QString &serial = QStringLiteral("01AB"),
                               const QDate &validUntil = {}, const QString &uf = QStringLiteral("SP"));

private:
    TestEnv m_env;
    db::ConnectionParams m_params;
    std::unique_ptr<db::DmNota> m_dm;
    QString m_error;
    QByteArray m_oldDb, m_oldUser, m_oldPw;
};

} // namespace kesta::test

// QVERIFY-style guard for test functions.
#define KESTA_REQUIRE_DB(fixture) QVERIFY2((fixture).ok(), qPrintable((fixture).error()))
