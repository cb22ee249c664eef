#pragma once

#include <QByteArray>
#include <QString>

// Makes NF-e XML texts for tests and benchmarks, so the suite needs no big fixture files.
// The texts follow the published layouts closely enough for the program's reader; they are not
// schema-valid in every detail (no real tax arithmetic).
namespace kesta::test {

// A CNPJ of the kind issued since July 2026: upper-case letters in its first 12 characters, two numeric
// check digits (each character counting as its ASCII code minus 48). The test PKI's "ecnpj-alfa" holds it.
inline const QString kAlphanumericCnpj = QStringLiteral("12ABC34501DE35");

struct NFeRecipe
{
    QString layout = QStringLiteral("4.00"); // "1.10", "2.00", "3.10" or "4.00"
    QString cUF = QStringLiteral("35");
    QString aamm = QStringLiteral("2305"); // the key's year and month
    // A CNPJ is 14 characters: digits, or an alphanumeric one (kAlphanumericCnpj), which the key carries too.
    QString emitCnpj = QStringLiteral("11222333000181");
    QString emitCpf;                          // used when emitCnpj is empty
    QString emitName = QStringLiteral("FORNECEDOR EXEMPLO LTDA");
    QString emitIE = QStringLiteral("123456789012");
    QString destCnpj = QStringLiteral("11444777000161");
    QString destCpf;                          // used when destCnpj is empty; both empty: a foreign buyer
    QString destName = QStringLiteral("CLIENTE EXEMPLO SA");
    int nNF = 1234;
    int items = 1;
    QString tpNF = QStringLiteral("1");
    QString dhEmi = QStringLiteral("2023-05-10T14:30:00-03:00"); // a date only before 3.00
    QString dhSaiEnt;                                            // empty: none
    QString hSaiEnt;                                             // before 3.00 only
    QString vNF;                                                 // empty: the sum of the items
    QString keyOverride;                                         // written in Id as "NFe" + this
    bool withProtocol = true;
    bool signatureTemplate = false; // an empty enveloped-signature template, for xmlsec1 --sign
    // What a DANFE shows beside the core of the note.
    QString destIE = QStringLiteral("987654321");  // empty: no IE element
    QString xProd = QStringLiteral("PRODUTO DE TESTE"); // each item's name, its number after it
    QString infAdProd;                                  // every item's additional text; empty: none
    QString infCpl = QStringLiteral("PEDIDO 4321; ENTREGA NO PERIODO DA MANHA"); // empty: no infAdic
    bool withTransp = true; // false: no transp group at all (the reader must cope)
    bool withCobr = true;
    bool withIssqn = false;  // total/ISSQNtot
    bool withReform = false; // the tax reform's totals (IBSCBSTot, vNFTot)
    QString cStat = QStringLiteral("100");  // the protocol's status (110/301/302: use denied)
    QString tpAmb = QStringLiteral("1");
};

// The 44-character access key these values give, with its check digit (module 11 over each character's
// ASCII code minus 48, so an alphanumeric issuer CNPJ counts as the service counts it).
QString nfeKey(const NFeRecipe &recipe);
// The NFe element (with its namespace declaration).
QByteArray nfeElement(const NFeRecipe &recipe);
// nfeProc with protNFe when recipe.withProtocol, else the bare NFe; with the XML declaration.
QByteArray nfeFile(const NFeRecipe &recipe);

} // namespace kesta::test
