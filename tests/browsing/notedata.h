/*
 * Builds NOTA and EMITENTE_DESTINATARIO rows through a db::Connection, along with the keys, CNPJs
 * and store files those rows refer to. noteKey and the two CNPJ builders make the texts.
 * insertNote writes one row from a default column map that callers override. writeStoreXml puts a
 * file where xmlstore::filePathIn places a note's XML. generateNotes chains them inside one
 * db::Transaction, committed only when every step succeeded, and its rows depend only on its
 * arguments and seed.
 */
#pragma once

// Test and benchmark data for the note lists: inserting notes with chosen columns, and generating
// many realistic ones. Header-only so the browsing and ui tests and the benchmarks share it.

#include "common/accesskey.h"
#include "common/cpfcnpj.h"
#include "common/decimal.h"
#include "common/xmlstorepath.h"
#include "database/connection.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QVariantMap>

#include <iterator>

namespace kesta::test {

// A 44-character key whose invoice number (characters 26..34) is `number`.
inline QString noteKey(const QString &issuerText, int number, int salt = 0)
{
    // The issuer is zero-padded to 14 characters but never cut, so a longer text lengthens the
    // key. Example: issuer 11222333000181 and number 1234 give 352302 + 11222333000181 + 55001 +
    // 000001234 + 1 + 00000000 + 0, which is 44 characters.
    const QString cnpj = issuerText.rightJustified(14, QLatin1Char('0'));
    // The last character is a fixed '0'. generateNotes overwrites it with accesskey::checkDigit of
    // the first 43; insertNote stores whatever key it is given.
    return QStringLiteral("3523") + QStringLiteral("02") + cnpj + QStringLiteral("55001") + QString::number(number).rightJustified(9, QLatin1Char('0'))
        + QStringLiteral("1") + QString::number(salt).rightJustified(8, QLatin1Char('0')) + QStringLiteral("0");
}

inline QString noteKey(qint64 issuer, int number, int salt = 0)
{
    return noteKey(QString::number(issuer), number, salt);
}

// An alphanumeric CNPJ (letters in its first 12 characters) with valid check digits, made from a number.
inline QString alphanumericCnpj(qint64 n)
{
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    QString p;
    // Each pass takes n modulo 36 and prepends that character, so the lowest base-36 digit ends up
    // last; after twelve passes n holds only what lay above 36^12.
    for (int i = 0; i < 12; ++i, n /= 36)
        p.prepend(QLatin1Char(digits[n % 36]));
    // For any n below 36^12 the remainder here is 0, so the third character becomes 'A';
    // generateNotes' inputs stay far below that.
    p[2] = QLatin1Char('A' + int(n % 26)); // at least one letter
    // cnpjCheckDigits returns an int, and padding keeps 7 as "07", so the result always has 14
    // characters.
    return p + QString::number(cpfcnpj::cnpjCheckDigits(p)).rightJustified(2, QLatin1Char('0'));
}

// Inserts one NOTA row; `cols` overrides or adds columns (null QVariant for NULL).
// `cliente`: a number (stored as the program's rule gives it) or the stored text.
inline Status insertNote(db::Connection &c, const QVariant &cliente, const QString &chave, const QVariantMap &cols = {})
{
    QVariantMap all{{QStringLiteral("CPFCNPJ_CLIENTE"), cliente},
                    {QStringLiteral("CHAVE"), chave},
                    {QStringLiteral("CPFCNPJ"), QVariant::fromValue(qlonglong(11222333000181LL))},
                    {QStringLiteral("RAZAO_SOCIAL"), QStringLiteral("ALFA COMERCIO LTDA")},
                    {QStringLiteral("DATA_EMISSAO"), QDateTime(QDate(2023, 2, 10), QTime(10, 0))},
                    {QStringLiteral("VALOR"), QVariant::fromValue(Decimal::fromCents(10000))},
                    {QStringLiteral("SITUACAO"), QStringLiteral("1")},
                    {QStringLiteral("RESUMIDA"), QStringLiteral("S")},
                    {QStringLiteral("TIPO_IMPORTACAO"), QStringLiteral("S")}};
    // insert replaces a default or adds a new column; a null QVariant stays in the map and is
    // bound as NULL.
    for (auto it = cols.begin(); it != cols.end(); ++it)
        all.insert(it.key(), it.value());
    // CPF/CNPJ columns hold texts: a number given for one is stored as the program stores it.
    for (const QString &doc : {QStringLiteral("CPFCNPJ_CLIENTE"), QStringLiteral("CPFCNPJ")}) {
        // Only a non-null value that is not a QString is converted, so a string is stored exactly
        // as given, including texts no number would produce.
        const QVariant v = all.value(doc);
        if (!v.isNull() && v.metaType().id() != QMetaType::QString)
            all.insert(doc, db::sqlValue(CpfCnpj::fromNumber(v.toLongLong())));
    }
    // QVariantMap iterates in key order, so the columns go out sorted by name; names, marks and
    // values are filled in one loop and so stay aligned.
    QStringList names, marks;
    QVariantList values;
    for (auto it = all.begin(); it != all.end(); ++it) {
        names << it.key();
        marks << QStringLiteral("?");
        values << it.value();
    }
    auto r = c.exec(QStringLiteral("INSERT INTO NOTA (") + names.join(QLatin1Char(',')) + QStringLiteral(") VALUES (") + marks.join(QLatin1Char(','))
                        + QLatin1Char(')'),
                    values);
    return r ? Status() : Status(r.error());
}

// Writes a small file where the store expects the note's XML.
inline bool writeStoreXml(const QString &storeRoot, const QString &razao, const QString &cpfcnpj, const QString &chave)
{
    const QString path = xmlstore::filePathIn(storeRoot, razao, cpfcnpj, chave);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write("<nfeProc/>") > 0;
}

// A CNPJ with valid check digits made from a 12-digit base.
inline bool writeStoreXml(const QString &storeRoot, const QString &razao, qint64 cpfcnpj, const QString &chave)
{
    // The number goes through CpfCnpj::fromNumber(...).text(), so the path uses the same text the
    // stored rows carry.
    return writeStoreXml(storeRoot, razao, CpfCnpj::fromNumber(cpfcnpj).text(), chave);
}

// Appends two check digits to base padded to 12 digits. Each digit is a weighted sum modulo 11,
// giving 0 for remainders 0 and 1 and 11 minus the remainder otherwise; the second digit's sum
// includes the first. Example: base 112223330001 gives sums 102 (remainder 3, digit 8) and 120
// (remainder 10, digit 1), so 11222333000181. The result is a number, so a small base loses its
// leading zeros.
inline qint64 cnpjFromBase(qint64 base)
{
    QString s = QString::number(base).rightJustified(12, QLatin1Char('0'));
    const auto dv = [](const QString &d, const int *w, int n) {
        int sum = 0;
        for (int i = 0; i < n; ++i)
            sum += (d[i].unicode() - '0') * w[i];
        const int r = sum % 11;
        return r < 2 ? 0 : 11 - r;
    };
    static const int w1[] = {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    static const int w2[] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    s += QString::number(dv(s, w1, 12));
    s += QString::number(dv(s, w2, 13));
    return s.toLongLong();
}

// Generates `count` notes for `recipients` recipients (inserted too) from `issuers` issuers with
// realistic names, dates spread over three years and values between 1,00 and 50.000,00; writes the
// XML of every third note into the store. One transaction.
inline Status generateNotes(db::Connection &c, int count, int recipients, int issuers, const QString &storeRoot, quint32 seed = 42)
{
    static const char *first[] = {"Distribuidora", "Comercial", "Indústria", "Atacadão", "Transportadora", "Farmácia", "Supermercado",
                                  "Papelaria", "Metalúrgica", "Auto Peças", "Construtora", "Laticínios", "Móveis", "Têxtil", "Agropecuária"};
    static const char *second[] = {"São Paulo", "Paulista", "Brasil", "do Vale", "Central", "Nordeste", "Sul", "Minas", "Bahia",
                                   "Santa Luzia", "Boa Vista", "Esperança", "Ipiranga", "Real", "União", "Progresso", "Aliança"};
    static const char *suffix[] = {"Ltda", "S.A.", "EIRELI", "ME", "Ltda - EPP"};
    // Every rng.bounded call below, including those in the braced argument lists (evaluated left
    // to right), draws from this one sequence. Adding or moving a draw changes every later value
    // for the same seed.
    QRandomGenerator rng(seed);
    db::Transaction tx(c);
    if (!tx.started())
        return tx.started();
    QVector<qint64> clientes;
    // Notes take CPFCNPJ_CLIENTE from this list and issuers from the next. With count > 0, both
    // recipients and issuers must be at least 1, since each note indexes into both lists.
    for (int i = 0; i < recipients; ++i) {
        const qint64 cnpj = cnpjFromBase(123456780000LL + i * 100 + 1);
        clientes << cnpj;
        auto r = c.exec(QStringLiteral("INSERT INTO EMITENTE_DESTINATARIO (CPFCNPJ, NOME, DATA_VALIDADE, ATIVO, SERIE_CERT) VALUES (?, ?, ?, 'S', ?)"),
                        {CpfCnpj::fromNumber(cnpj).text(), QStringLiteral("EMPRESA DESTINATÁRIA %1 LTDA").arg(i + 1), QDate(2030, 1, 1), QStringLiteral("0A%1").arg(i)});
        if (!r)
            return r.error();
    }
    struct Issuer
    {
        QString cnpj; // one in ten alphanumeric
        QString name;
    };
    QVector<Issuer> issuerList;
    for (int i = 0; i < issuers; ++i) {
        const QString name = QStringLiteral("%1 %2 %3 %4")
                                 .arg(QString::fromUtf8(first[rng.bounded(int(std::size(first)))]), QString::fromUtf8(second[rng.bounded(int(std::size(second)))]))
                                 .arg(i + 1)
                                 .arg(QString::fromUtf8(suffix[rng.bounded(int(std::size(suffix)))]))
                                 .toUpper();
        // Issuers 9, 19, 29 and so on get an alphanumeric CNPJ; the rest get a numeric one from a
        // 12-digit base, kept as text. The i + 1 in the name keeps names distinct when the random
        // words repeat.
        issuerList << Issuer{i % 10 == 9 ? alphanumericCnpj(1000003 + qint64(i) * 7919) : QString::number(cnpjFromBase(100000000000LL + qint64(i) * 7919)), name};
    }
    const QString sql = QStringLiteral(
        "INSERT INTO NOTA (CPFCNPJ_CLIENTE, CHAVE, NSU, CPFCNPJ, RAZAO_SOCIAL, IE, DATA_EMISSAO, TP_NF, VALOR, DATA_RECEBIMENTO, PROTOCOLO, SITUACAO, "
        "RESUMIDA, DATA_ENTREGA, DATA_CONTABILIZACAO, TIPO_IMPORTACAO, DOWNLOAD_XML, DATA_IMPORTACAO_XML, DATA_MANIFESTACAO, TIPO_MANIFESTACAO, LOTE) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    const QDateTime base(QDate(2021, 1, 1), QTime(0, 0));
    for (int n = 0; n < count; ++n) {
        const Issuer &is = issuerList[rng.bounded(int(issuerList.size()))];
        const qint64 cliente = clientes[rng.bounded(int(clientes.size()))];
        QString chave = noteKey(is.cnpj, n + 1, int(rng.bounded(99999999)));
        // Replaces the key's last character with the check digit computed over its first 43.
        chave[43] = QChar(u'0' + accesskey::checkDigit(QStringView(chave).first(43)));
        const QDateTime emissao = base.addSecs(qint64(rng.bounded(3 * 365 * 86400)));
        const bool manifested = rng.bounded(3) == 0;
        // Notes 0, 3, 6 and so on have XML: RESUMIDA 'N', DOWNLOAD_XML 'M' and an import date
        // three days after emission. The others keep those columns NULL.
        const bool hasXml = n % 3 == 0;
        const QVariant nullv;
        // Arguments follow the 21 columns of sql in order. VALOR runs from 100 to 4,999,999 cents.
        // A manifested note gets a date two days after emission and a type from 1 to 4. LOTE is 1
        // for notes 0–499, 2 for 500–999, and so on.
        auto r = c.exec(sql, {CpfCnpj::fromNumber(cliente).text(), chave, qlonglong(n + 1), is.cnpj, is.name, QStringLiteral("1234567890"), emissao, 1,
                              QVariant::fromValue(Decimal::fromCents(100 + qint64(rng.bounded(4999900)))), emissao.addSecs(120),
                              QStringLiteral("135230000%1").arg(n, 6, 10, QLatin1Char('0')), QStringLiteral("1"), hasXml ? QStringLiteral("N") : QStringLiteral("S"),
                              rng.bounded(4) == 0 ? QVariant(emissao.date().addDays(5)) : nullv,
                              rng.bounded(5) == 0 ? QVariant(emissao.date().addDays(20)) : nullv, rng.bounded(10) == 0 ? QStringLiteral("X") : QStringLiteral("S"),
                              hasXml ? QVariant(QStringLiteral("M")) : nullv, hasXml ? QVariant(emissao.date().addDays(3)) : nullv,
                              manifested ? QVariant(emissao.date().addDays(2)) : nullv, manifested ? QVariant(1 + int(rng.bounded(4))) : nullv,
                              1 + n / 500});
        if (!r)
            return r.error();
        if (hasXml && !storeRoot.isEmpty() && !writeStoreXml(storeRoot, is.name, is.cnpj, chave))
            return makeError(QStringLiteral("test.xml"), QStringLiteral("cannot write the store XML"));
    }
    return tx.commit();
}

} // namespace kesta::test
