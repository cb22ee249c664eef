#pragma once

#include "database/connection.h"

#include <QDateTime>
#include <QList>
#include <QSet>

namespace kesta::db {

// A note whose XML came in by the import with a signature that does not hold, or with none.
struct SignatureMark
{
    static constexpr char16_t kInvalid = u'I'; // the signature (or the protocol's digVal) does not hold
    static constexpr char16_t kUnsigned = u'S'; // no signature

    CpfCnpj recipient; // CPFCNPJ_CLIENTE of the note's row
    QString chave;
    char16_t state = kInvalid;
    QString reason; // why, as the import said it (Portuguese)
    QDateTime when; // of the import
    QString file;   // the file imported

    // "Assinatura inválida: <reason>" / "Sem assinatura: <reason>", for a tool tip or a line.
    QString text() const;
};

// The marks of the notes imported with a failing signature (KESTA_NOTA_ASSINATURA), one row per note
// row (recipient and key). The table is the program's own, beside NOTA rather than in it, created
// when missing and versioned by the PARAMETROS row "KESTA_NOTA_ASSINATURA_VERSAO"; a note imported
// again with a signature that holds loses its mark.
class SignatureMarkStore
{
public:
    explicit SignatureMarkStore(Connection &c)
        : m_c(c)
    {
    }

    // Creates the table when missing (outside a transaction: it runs DDL).
    Status ensure();
    // Whether the table has been made (no note can have a mark before).
    Result<bool> made();

    // Keeps the mark (replacing the note's earlier one). Runs inside the caller's transaction.
    Status mark(const SignatureMark &mark);
    Status clear(CpfCnpj recipient, const QString &chave);
    // Every mark; none when the table has not been made.
    Result<QList<SignatureMark>> all();
    // "<recipient text>|<key>" of every mark, for a quick look-up before writing.
    Result<QSet<QString>> markedNotes();
    static QString noteId(CpfCnpj recipient, const QString &chave) { return recipient.text() + QLatin1Char('|') + chave; }

    static constexpr int kVersion = 1;
    static constexpr int kReasonLength = 300;

private:
    Connection &m_c;
};

} // namespace kesta::db
