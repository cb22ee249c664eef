/*
 * Gives each test its own database and points the process environment and Settings at it for as
 * long as the fixture lives. The constructor picks either an embedded file or a uniquely named
 * database on a Firebird server, then brings it to the requested version with the upgrade scripts.
 * Any failure leaves the data module null and keeps the error text. The destructor drops a server
 * database, then restores the three environment variables before reloading Settings.
 */
#include "support/dbfixture.h"

#include "common/cpfcnpj.h"
#include "database/cpfcnpjcolumns.h"

#include "common/clock.h"
#include "common/settings.h"
#include "database/upgrader.h"

#include <QDir>
#include <QUuid>

namespace kesta::test {

namespace {
QByteArray swapEnv(const char *name, const QByteArray &value)
{
    // qgetenv gives a null array for an unset variable, which restoreEnv uses to unset it again
    // rather than leave it set to empty.
    const QByteArray old = qgetenv(name);
    qputenv(name, value);
    return old;
}
void restoreEnv(const char *name, const QByteArray &old)
{
    if (old.isNull())
        qunsetenv(name);
    else
        qputenv(name, old);
}
} // namespace

DbFixture::DbFixture(int version, bool forcedWrites)
{
    const QString server = qEnvironmentVariable("KESTA_TEST_FB_SERVER");
    if (server.isEmpty()) {
        m_params = {QDir(m_env.dataDir()).filePath(QStringLiteral("KESTA.fdb")), QStringLiteral("SYSDBA"), QString(), forcedWrites};
    } else {
        QString dir = qEnvironmentVariable("KESTA_TEST_FB_DIR");
        if (dir.isEmpty())
            dir = QStringLiteral("/var/lib/kesta-test");
        // A fresh UUID name keeps each fixture's server database apart from the others on the same
        // server.
        const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_params = {server + QLatin1Char(':') + dir + QLatin1Char('/') + name + QStringLiteral(".fdb"), QStringLiteral("SYSDBA"),
                    qEnvironmentVariable("KESTA_TEST_FB_PASSWORD"), forcedWrites};
    }
    m_oldDb = swapEnv("KESTA_DATABASE", m_params.database.toUtf8());
    m_oldUser = swapEnv("KESTA_DB_USER", m_params.user.toUtf8());
    m_oldPw = swapEnv("KESTA_DB_PASSWORD", m_params.password.toUtf8());
    // Reloaded after the swap so Settings reads the new database and credentials.
    Settings::instance().reload();

    // The server branch creates the database, opens it and builds the base schema itself before
    // handing the connection to the data module; the embedded branch uses DmNota::create instead.
    if (onServer()) {
        const Status created = db::Connection::create(m_params);
        if (!created) {
            m_error = created.error().fullText();
            return;
        }
        auto conn = db::Connection::open(m_params);
        if (!conn) {
            m_error = conn.error().fullText();
            return;
        }
        const Status base = db::createBaseSchema(*conn.value());
        if (!base) {
            m_error = base.error().fullText();
            return;
        }
        m_dm = std::make_unique<db::DmNota>(std::move(conn.value()));
    } else {
        auto dm = db::DmNota::create(m_params);
        if (!dm) {
            m_error = dm.error().fullText();
            return;
        }
        m_dm = std::move(dm.value());
    }
    if (version > db::kBaseVersion) {
        const Status s = applyScriptsUpTo(m_dm->connection(), version);
        if (!s) {
            m_error = s.error().fullText();
            // Resetting the module makes ok() false, so KESTA_REQUIRE_DB fails with this message.
            m_dm.reset();
        }
    }
}

DbFixture::~DbFixture()
{
    if (onServer()) {
        // The module is closed first and a new connection is opened just to drop the database; a
        // failed open or drop is ignored.
        m_dm.reset();
        if (auto c = db::Connection::open(m_params))
            (void)c.value()->dropDatabase();
    }
    m_dm.reset();
    restoreEnv("KESTA_DATABASE", m_oldDb);
    restoreEnv("KESTA_DB_USER", m_oldUser);
    restoreEnv("KESTA_DB_PASSWORD", m_oldPw);
    Settings::instance().reload();
}

bool DbFixture::onServer() const
{
    return db::isRemote(m_params.database);
}

Status DbFixture::applyScriptsUpTo(db::Connection &c, int version)
{
    for (int v = db::kBaseVersion + 1; v <= version; ++v) {
        // The CPF/CNPJ column conversion runs before that version's script; the empty lambda
        // discards the text it reports.
        if (v == db::kCpfCnpjTextVersion) {
            if (const Status s = db::convertCpfCnpjColumns(c, [](const QString &) {}); !s)
                return s;
        }
        // Each script is split into statements that run one by one, and the first failing
        // statement stops the loop and is returned. For example, asking for kBaseVersion + 2 runs
        // two scripts unless one fails.
        for (const db::ScriptStatement &st : db::splitScript(db::upgradeText(v))) {
            const Status s = c.execute(st.sql);
            if (!s)
                return s;
        }
    }
    return {};
}

Status DbFixture::addRecipient(db::Connection &c, qint64 cpfcnpj, const QString &name, const QString &serial, const QDate &validUntil,
                               const QString &uf)
{
    // The stored text of the number, by the program's rule (0 too, as older databases could hold it).
    const QDate until = validUntil.isValid() ? validUntil : Clock::instance().today().addYears(1);
    // An invalid (default) validUntil becomes one year after the Clock's today.
    auto r = c.exec(QStringLiteral("INSERT INTO EMITENTE_DESTINATARIO (CPFCNPJ, NOME, DATA_VALIDADE, ATIVO, SERIE_CERT, TIPO, UF) VALUES (?, ?, ?, 'S', ?, 'A1', ?)"),
                    {cpfcnpj::padded(QString::number(cpfcnpj)), name, until, serial, uf});
    return r ? Status() : Status(r.error());
}

Status DbFixture::addRecipient(db::Connection &c, CpfCnpj cpfcnpj, const QString &name, const QString &serial, const QDate &validUntil,
                               const QString &uf)
{
    const QDate until = validUntil.isValid() ? validUntil : Clock::instance().today().addYears(1);
    auto r = c.exec(QStringLiteral("INSERT INTO EMITENTE_DESTINATARIO (CPFCNPJ, NOME, DATA_VALIDADE, ATIVO, SERIE_CERT, TIPO, UF) VALUES (?, ?, ?, 'S', ?, 'A1', ?)"),
                    {db::sqlValue(cpfcnpj), name, until, serial, uf});
    return r ? Status() : Status(r.error());
}

} // namespace kesta::test
