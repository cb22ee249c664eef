#pragma once

#include "common/cpfcnpj.h"

#include "common/decimal.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// One NF-e (model 55) as read from its XML: what the note row needs and what the DANFE prints.
// Element names are the layout's own, so a field is found by the tag it came from. Money and
// quantities are exact decimals; a missing value reads as zero or an empty text.
namespace kesta::documents {

struct NFeAddress
{
    QString xLgr, nro, xCpl, xBairro, cMun, xMun, UF, CEP, cPais, xPais, fone;
};

// emit or dest
struct NFeParty
{
    QString CNPJ, CPF, idEstrangeiro;
    QString xNome, xFant, IE, IEST, IM, CNAE, CRT, indIEDest, ISUF, email;
    NFeAddress ender; // enderEmit / enderDest

    // The CNPJ, else the CPF, as written (14 or 11 characters); empty for a foreign buyer.
    QString cpfCnpj() const { return CNPJ.isEmpty() ? CPF : CNPJ; }
    // The same as a value (the kind is the tag's); none for a foreign buyer or a malformed one.
    CpfCnpj id() const { return !CNPJ.isEmpty() ? CpfCnpj::cnpj(CNPJ) : CpfCnpj::cpf(CPF); }
};

struct NFeIde
{
    QString cUF, cNF, natOp, indPag, mod, serie, nNF;
    QDateTime dhEmi;     // dhEmi, or dEmi at midnight before 3.00; the offset as written
    QDateTime dhSaiEnt;  // dhSaiEnt, or dSaiEnt + hSaiEnt before 3.00; invalid when absent
    QString tpNF, idDest, cMunFG, tpImp, tpEmis, cDV, tpAmb, finNFe, indFinal, indPres, procEmi, verProc;
    QList<QString> refNFe;
};

struct NFeItemTaxes
{
    QString icmsOrig, icmsCst; // CST, or CSOSN for the simple regime
    Decimal icmsVBC, icmsPICMS, icmsVICMS, icmsVBCST, icmsPICMSST, icmsVICMSST;
    QString ipiCst;
    Decimal ipiVBC, ipiPIPI, ipiVIPI;
    QString pisCst;
    Decimal pisVBC, pisPPIS, pisVPIS;
    QString cofinsCst;
    Decimal cofinsVBC, cofinsPCOFINS, cofinsVCOFINS;
    Decimal vTotTrib;
};

struct NFeItem // det
{
    int nItem = 0;
    QString cProd, cEAN, xProd, NCM, CEST, CFOP, uCom, cEANTrib, uTrib, xPed, nItemPed;
    Decimal qCom, vUnCom, vProd, qTrib, vUnTrib, vFrete, vSeg, vDesc, vOutro;
    NFeItemTaxes imposto;
    QString infAdProd;
};

struct NFeTotals // total/ICMSTot
{
    Decimal vBC, vICMS, vICMSDeson, vFCP, vBCST, vST, vFCPST, vFCPSTRet, vProd, vFrete, vSeg, vDesc, vII, vIPI,
        vIPIDevol, vPIS, vCOFINS, vOutro, vNF, vTotTrib;
    Decimal vICMSUFDest, vICMSUFRemet, vFCPUFDest; // interstate sales to final consumers
};

struct NFeIssqnTotals // total/ISSQNtot
{
    bool present = false;
    Decimal vServ, vBC, vISS, vPIS, vCOFINS;
};

// The tax reform's totals (total/IBSCBSTot, total/ISTot and total/vNFTot); present only in notes of
// the new layout.
struct NFeReformTotals
{
    bool present = false;
    Decimal vBCIBSCBS;
    Decimal vIBSUF, vIBSMun, vIBS; // gIBS
    Decimal vCBS;                  // gCBS
    Decimal vIS;                   // ISTot
    Decimal vNFTot;                // the note's total with IBS, CBS and IS
};

struct NFeVolume
{
    QString qVol, esp, marca, nVol;
    Decimal pesoL, pesoB;
    bool hasPesoL = false, hasPesoB = false; // written in the XML (an absent weight reads as zero)
};

struct NFeTransport
{
    QString modFrete;
    QString CNPJ, CPF, xNome, IE, xEnder, xMun, UF; // transporta
    QString placa, placaUF, RNTC;                   // veicTransp
    QList<NFeVolume> vol;
};

struct NFeDuplicata
{
    QString nDup;
    QDate dVenc;
    Decimal vDup;
};

struct NFeBilling // cobr
{
    QString nFat;
    Decimal vOrig, vDesc, vLiq;
    QList<NFeDuplicata> dup;
};

struct NFePayment // pag/detPag
{
    QString indPag, tPag;
    Decimal vPag;
};

struct NFeProtocol // protNFe/infProt
{
    bool present = false;
    QString tpAmb, verAplic, chNFe, nProt, digVal, cStat, xMotivo;
    QDateTime dhRecbto;
};

// What became of the check of a document's signature (see nfesignature.h).
enum class SignatureState : quint8 {
    NotChecked, // read without the check
    Valid,      // the signature over infNFe holds, and the protocol's digVal (when present) is its digest
    Missing,    // no signature at all
    Invalid,    // a signature that does not hold, or one the check does not accept
};

struct SignatureCheck
{
    SignatureState state = SignatureState::NotChecked;
    QString reason; // why it is not Valid, for the person (Portuguese); empty when Valid
};

struct NFeDocument
{
    QString versao;      // infNFe versao
    QString chave;       // infNFe Id without "NFe"
    NFeIde ide;
    NFeParty emitente;     // emit (the Qt keyword takes the layout's name)
    NFeParty destinatario; // dest
    QList<NFeItem> items;
    NFeTotals total;
    NFeIssqnTotals issqnTot;
    NFeReformTotals reformTot;
    NFeTransport transp;
    NFeBilling cobr;
    QList<NFePayment> pag;
    QString infAdFisco, infCpl;
    NFeProtocol protocol;
    QString digestValue; // of the signature, when signed
    SignatureCheck signature; // filled when read with NFeReadOptions::verifySignatures

    // The document's own text: the nfeProc (or the NFe when no protocol came with it) byte for
    // byte as in the file, in UTF-8. The store writes this, so the signature still holds.
    QByteArray originalXml;

    // tpNF as a number; -1 when it is not one.
    int tpNFNumber() const;
};

} // namespace kesta::documents
