// The upgrade that turns every CPF/CNPJ column from a number into its text (version 1010), on a
// database of N notes (default 1,000,000) as the previous version kept them: 8 recipients (one a CPF),
// 2,500 issuers (CNPJs, some with leading zeros, some CPFs), the program's own tables with numbers.
//
//   bench_upgrade [NOTES]
//
// Prints the time of the upgrade and the process's peak memory beside their limits, and checks that
// every row is kept: a checksum over every note's columns before (each number as the zero-padded text
// the program's rule gives) and after (the stored text) must match. With KESTA_TEST_FB_SERVER (and
// KESTA_TEST_FB_PASSWORD) set the database is made and upgraded through that Firebird server.
#include "support/dbfixture.h"
#include "support/testenv.h"

#include "common/cpfcnpj.h"
#include "common/decimal.h"
#include "database/connection.h"
#include "database/schema.h"
#include "database/upgrader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <cstdio>

using namespace kesta;

namespace {

// Reads one field of /proc/self/status, such as "VmHWM:", and returns the first word after the
// field name, taken as kB, in MB. A line "VmHWM:   524288 kB" gives 512.0. Returns -1 when the
// file cannot be opened or the field is absent.
double statusMb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// Pads the base to 12 digits, appends the two check digits from cpfcnpj::cnpjCheckDigits padded to
// 2, and parses the 14-digit text back to a number. With a small base such as 123450 + i, the text
// starts with zeros and the number drops them.
qint64 cnpjOf(qint64 base12)
{
    const QString p = QString::number(base12).rightJustified(12, QLatin1Char('0'));
    return QString(p + QString::number(cpfcnpj::cnpjCheckDigits(p)).rightJustified(2, QLatin1Char('0'))).toLongLong();
}

// The rows as the older version kept them, numbers in every CPF/CNPJ column.
Status generate(db::Connection &c, int count)
{
    // The fixed seed makes a given count produce the same issuers, keys, dates and values on every
    // run.
    QRandomGenerator rng(7);
    db::Transaction tx(c);
    if (!tx.started())
        return tx.started();
    QVector<qint64> recipients;
    for (int i = 0; i < 8; ++i) {
        // Seven recipients are CNPJs from bases 100 apart, and the eighth is the fixed 11-digit
        // number, the one CPF.
        const qint64 n = i == 7 ? 11144477735 : cnpjOf(123456780000LL + i * 100);
        recipients << n;
        auto r = c.exec(QStringLiteral("INSERT INTO EMITENTE_DESTINATARIO (CPFCNPJ, NOME, DATA_VALIDADE, ATIVO, SERIE_CERT) VALUES (?, ?, ?, 'S', ?)"),
                        {n, QStringLiteral("DESTINATARIO %1").arg(i), QDate(2030, 1, 1), QStringLiteral("0A%1").arg(i)});
        if (!r)
            return r.error();
    }
    // The i % 100 test comes first, so multiples of 100 become CPFs. Only i = 50, 150, 250 and so
    // on get the short CNPJs, which gives 25 of each among the 2,500 issuers.
    QVector<qint64> issuers;
    for (int i = 0; i < 2500; ++i) {
        // A CNPJ with leading zeros (kept as a shorter number) every 50th, a CPF every 100th.
        issuers << (i % 100 == 0 ? 11144477735 + 11 * i : i % 50 == 0 ? cnpjOf(123450 + i) : cnpjOf(100000000000LL + qint64(i) * 7919));
    }
    // SITUACAO '1' and RESUMIDA 'S' are the same for every note, and the other eight columns are
    // bound per row.
    const QString sql = QStringLiteral("INSERT INTO NOTA (CPFCNPJ_CLIENTE, CHAVE, NSU, CPFCNPJ, RAZAO_SOCIAL, DATA_EMISSAO, VALOR, SITUACAO, RESUMIDA, LOTE)"
                                       " VALUES (?,?,?,?,?,?,?,'1','S',?)");
    const QDateTime base(QDate(2021, 1, 1), QTime(0, 0));
    for (int n = 0; n < count; ++n) {
        const qint64 issuer = issuers[rng.bounded(int(issuers.size()))];
        // The key is 6 + 14 + 5 + 9 + 1 + 8 + 1 = 44 characters, and it holds the note number n +
        // 1. Keys stay distinct below 10^9 notes, which makes the checksum's ORDER BY CHAVE a
        // total order.
        const QString key = QStringLiteral("352302") + QString::number(issuer).rightJustified(14, QLatin1Char('0')) + QStringLiteral("55001")
            + QString::number(n + 1).rightJustified(9, QLatin1Char('0')) + QStringLiteral("1") + QString::number(rng.bounded(99999999)).rightJustified(8, QLatin1Char('0'))
            + QStringLiteral("0");
        // Notes 0, 997, 1994 and so on get a NULL issuer, which the checksum records as "-". LOTE
        // is 1 + n / 500, so notes 0 to 499 are batch 1. VALOR runs from 100 to 4,999,999 cents,
        // and dates fall up to three years after the base.
        auto r = c.exec(sql, {recipients[rng.bounded(int(recipients.size()))], key, qlonglong(n + 1), n % 997 == 0 ? QVariant() : QVariant(issuer),
                              QStringLiteral("EMITENTE %1").arg(issuer % 10000), base.addSecs(qint64(rng.bounded(3 * 365 * 86400))),
                              QVariant::fromValue(Decimal::fromCents(100 + qint64(rng.bounded(4999900)))), 1 + n / 500});
        if (!r)
            return r.error();
    }
    // Both program tables get BIGINT CPFCNPJ columns, the older form, so the upgrade has them to
    // convert as well.
    for (const char *ddl :
         {"CREATE TABLE KESTA_DFE_CONTROLE (CPFCNPJ BIGINT NOT NULL, ULT_NSU BIGINT DEFAULT 0 NOT NULL, DH_ULT_137 TIMESTAMP, DH_ULT_656 TIMESTAMP,"
          " MSG_656 VARCHAR(255), NSU_SERVICO BIGINT, CONSTRAINT PK_KESTA_DFE_CONTROLE PRIMARY KEY (CPFCNPJ))",
          "CREATE TABLE KESTA_DFE_TRAVA (CPFCNPJ BIGINT NOT NULL, CONSTRAINT PK_KESTA_DFE_TRAVA PRIMARY KEY (CPFCNPJ))"}) {
        if (const Status s = c.execute(QLatin1String(ddl)); !s)
            return s;
    }
    if (const Status s = tx.commit(); !s)
        return s;
    // The control rows go in after the commit that created their table, one per recipient, each
    // with ULT_NSU 1.
    for (qint64 r : recipients) {
        auto ins = c.exec(QStringLiteral("INSERT INTO KESTA_DFE_CONTROLE (CPFCNPJ, ULT_NSU) VALUES (?, 1)"), {r});
        if (!ins)
            return ins.error();
    }
    return {};
}

// Every note's columns in key order; CPF/CNPJ numbers as the rule's padded text.
Result<QByteArray> checksum(db::Connection &c, qint64 *rows)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    *rows = 0;
    // Renders column i. NULL becomes "-", a text column is taken as stored, and a number becomes
    // cpfcnpj::padded of its digits. Before and after then match only when the upgrade's stored
    // text equals that padded form.
    const auto doc = [](const db::RowView &v, int i) -> QString {
        if (v.isNull(i))
            return QStringLiteral("-");
        return v.column(i).type == db::FieldType::Text || v.column(i).type == db::FieldType::FixedText ? v.text(i)
                                                                                                      : cpfcnpj::padded(QString::number(v.int64(i)));
    };
    // The explicit order gives the same line sequence before and after, whatever order the rows
    // are stored in.
    const Status s = c.forEachRow(QStringLiteral("SELECT CPFCNPJ_CLIENTE, CHAVE, NSU, CPFCNPJ, RAZAO_SOCIAL, DATA_EMISSAO, VALOR, LOTE FROM NOTA"
                                                 " ORDER BY CHAVE, CPFCNPJ_CLIENTE"),
                                  {}, [&](const db::RowView &v) {
                                      // Only columns 0 and 3, the CPF/CNPJ ones, go through doc.
                                      // The other columns keep their type across the upgrade and
                                      // are read directly, VALOR as decimal units.
                                      const QString line = doc(v, 0) + QLatin1Char('|') + v.text(1) + QLatin1Char('|') + QString::number(v.int64(2))
                                          + QLatin1Char('|') + doc(v, 3) + QLatin1Char('|') + v.text(4) + QLatin1Char('|')
                                          + v.timestamp(5).toString(Qt::ISODate) + QLatin1Char('|') + QString::number(v.decimalUnits(6))
                                          + QLatin1Char('|') + QString::number(v.int64(7)) + QLatin1Char('\n');
                                      h.addData(line.toUtf8());
                                      // The row count is a second check beside the hash, and main
                                      // compares it too.
                                      ++*rows;
                                      return true;
                                  });
    if (!s)
        return s.error();
    // The hash is a 64-character hex SHA-256, of which main prints the first 16.
    return h.result().toHex();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A non-numeric argument gives 0 from toInt, and so the usage message.
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 1000000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: bench_upgrade [NOTES]\n");
        return 2;
    }
    // The fixture starts at version 1009, the one just before the upgrade being measured.
    test::DbFixture f(1009);
    if (!f.ok()) {
        std::fprintf(stderr, "database: %s\n", qPrintable(f.error()));
        return 1;
    }
    std::printf("database %s%s\n", qPrintable(f.params().database), f.onServer() ? " (server)" : " (embedded)");
    QElapsedTimer t;
    t.start();
    if (const Status s = generate(f.conn(), count); !s) {
        std::fprintf(stderr, "generate: %s\n", qPrintable(s.error().fullText()));
        return 1;
    }
    std::printf("generated %d notes at version 1009 in %.1f s\n", count, double(t.elapsed()) / 1000.0);
    qint64 rowsBefore = 0;
    auto before = checksum(f.conn(), &rowsBefore);
    if (!before) {
        std::fprintf(stderr, "checksum: %s\n", qPrintable(before.error().fullText()));
        return 1;
    }
    // The fixture's data module is closed before the Upgrader connects with the same parameters.
    f.closeDataModule();

    // VmHWM is the peak so far, so this value already covers generation and the first checksum.
    // The after value shows the upgrade only if it raised that peak.
    const double hwmBefore = statusMb("VmHWM:");
    auto up = db::Upgrader::connect(f.params());
    if (!up) {
        std::fprintf(stderr, "connect: %s\n", qPrintable(up.error().fullText()));
        return 1;
    }
    db::Upgrader &u = *up.value();
    t.start();
    // The timing covers only the run from 1009, and its progress lines are printed indented.
    u.run(1009, [](const QString &line) { std::printf("  | %s\n", qPrintable(line)); });
    const double seconds = double(t.elapsed()) / 1000.0;
    const double hwmAfter = statusMb("VmHWM:");
    if (!u.errors().isEmpty()) {
        std::fprintf(stderr, "upgrade errors:\n%s\n", qPrintable(u.errors().join(QLatin1Char('\n'))));
        return 1;
    }
    qint64 rowsAfter = 0;
    // The second checksum reads through the upgrader's connection, where the CPF/CNPJ columns are
    // now text.
    auto after = checksum(u.connection(), &rowsAfter);
    if (!after) {
        std::fprintf(stderr, "checksum: %s\n", qPrintable(after.error().fullText()));
        return 1;
    }
    // Both the hash and the row count must agree.
    const bool same = *before == *after && rowsBefore == rowsAfter;
    std::printf("upgrade 1009 -> %d of %d notes: %.1f s   (limit: none set; the upgrade window shows its progress)\n", db::kCurrentVersion, count,
                seconds);
    std::printf("peak memory of the process: %.0f MB before the upgrade, %.0f MB after   (limit: 512 MB)\n", hwmBefore, hwmAfter);
    std::printf("rows %lld before, %lld after; checksum %s before, %s after: %s\n", rowsBefore, rowsAfter, before->left(16).constData(),
                after->left(16).constData(), same ? "every row kept" : "ROWS DIFFER");
    // The exit code is 0 only when every row was kept.
    return same ? 0 : 1;
}
