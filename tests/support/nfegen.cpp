/*
 * Builds NF-e XML text from an NFeRecipe by plain string concatenation, with no XML library.
 * nfeKey assembles the 44-character access key and its check digit. nfeElement writes the NFe
 * element, reusing that key for Id, cNF, cDV and the signature Reference, and picks elements by
 * layout. nfeFile adds the XML declaration and, when asked, wraps the element in nfeProc with a
 * protNFe carrying the same key. Amounts are kept as integer cents and become text only through
 * money.
 */
#include "support/nfegen.h"

#include <QStringList>

namespace kesta::test {

namespace {

// Zero-pads v in decimal to at least width characters, e.g. pad(1234, 9) gives "000001234"; a
// longer number is not cut.
QString pad(qint64 v, int width)
{
    return QStringLiteral("%1").arg(v, width, 10, QLatin1Char('0'));
}

// Formats integer cents as a dot-decimal amount with two places: 1099 gives "10.99", 5 gives
// "0.05".
QString money(qint64 cents)
{
    return QStringLiteral("%1.%2").arg(cents / 100).arg(cents % 100, 2, 10, QLatin1Char('0'));
}

// Layouts 3.10 and 4.00 take the date-time fields and the idDest, indFinal, indPres and indIEDest
// elements; any other layout string gets the older date-only fields.
bool modern(const NFeRecipe &s)
{
    return s.layout == QLatin1String("3.10") || s.layout == QLatin1String("4.00");
}

// "&" is replaced first so the entities written for "<" and ">" are not escaped a second time;
// quotes are left alone, so the result belongs in element text, not in attribute values.
QString xmlEscape(QString t)
{
    return t.replace(QLatin1Char('&'), QStringLiteral("&amp;")).replace(QLatin1Char('<'), QStringLiteral("&lt;")).replace(QLatin1Char('>'), QStringLiteral("&gt;"));
}

// A CNPJ wins over a CPF when both are given; with both empty the party gets a fixed foreign
// identifier.
QString party(const QString &cnpj, const QString &cpf)
{
    if (!cnpj.isEmpty())
        return QStringLiteral("<CNPJ>") + cnpj + QStringLiteral("</CNPJ>");
    if (!cpf.isEmpty())
        return QStringLiteral("<CPF>") + cpf + QStringLiteral("</CPF>");
    return QStringLiteral("<idEstrangeiro>X12345</idEstrangeiro>");
}

} // namespace

// keyOverride is used whenever it is not null, so a set but empty string gives an empty key.
QString nfeKey(const NFeRecipe &s)
{
    if (!s.keyOverride.isNull())
        return s.keyOverride;
    // A CPF issuer is zero-padded to the key's 14 issuer characters, so an 11-digit CPF gets three
    // leading zeros; if emitCpf is empty too, toLongLong gives 0 and the issuer becomes 14 zeros.
    const QString issuer = s.emitCnpj.isEmpty() ? pad(s.emitCpf.toLongLong(), 14) : s.emitCnpj;
    // With the default two-character cUF and four-character aamm, the 43 characters before the
    // check digit are cUF, aamm, issuer (14), the 55 and 001 also written as mod and serie, nNF
    // (9), the 1 also written as tpEmis, and an 8-digit code that nfeElement reads back as cNF at
    // offset 35. That code is 10000000 + nNF mod 90000000, so it always has 8 digits: nNF 1234
    // gives 10001234.
    const QString base = s.cUF + s.aamm + issuer + QStringLiteral("55") + QStringLiteral("001") + pad(s.nNF, 9)
                         + QStringLiteral("1") + pad(10000000 + s.nNF % 90000000, 8);
    // Weights 2 to 9 are applied from the rightmost character leftwards, restarting at 2 after 9;
    // each character counts as its code minus '0', so a letter A counts 17.
    int sum = 0;
    int weight = 2;
    for (qsizetype i = base.size() - 1; i >= 0; --i) {
        sum += (base.at(i).unicode() - '0') * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    // A remainder of 0 or 1 gives digit 0, and any other remainder r gives 11 - r, e.g. remainder
    // 7 gives 4.
    const int rest = sum % 11;
    const int dv = rest < 2 ? 0 : 11 - rest;
    return base + QString::number(dv);
}

// The key is computed once and reused for Id, cNF, cDV and the signature Reference, so they always
// agree; every element is appended in a fixed order.
QByteArray nfeElement(const NFeRecipe &s)
{
    const QString key = nfeKey(s);
    QString x;
    // Reserves about 2000 characters for the fixed parts and 900 per item, so the string does not
    // keep regrowing in the item loop.
    x.reserve(2000 + s.items * 900);
    x += QStringLiteral("<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe versao=\"") + s.layout + QStringLiteral("\" Id=\"NFe") + key + QStringLiteral("\">");
    // cNF is the eight characters at offset 35, the code nfeKey placed just before the check
    // digit.
    x += QStringLiteral("<ide><cUF>") + s.cUF + QStringLiteral("</cUF><cNF>") + key.mid(35, 8) + QStringLiteral("</cNF><natOp>VENDA DE MERCADORIA</natOp>");
    // indPag is written for the older layouts and for 3.10; layout 4.00 carries payment in the pag
    // group at the end instead.
    if (!modern(s) || s.layout == QLatin1String("3.10"))
        x += QStringLiteral("<indPag>0</indPag>");
    x += QStringLiteral("<mod>55</mod><serie>1</serie><nNF>") + QString::number(s.nNF) + QStringLiteral("</nNF>");
    if (modern(s)) {
        x += QStringLiteral("<dhEmi>") + s.dhEmi + QStringLiteral("</dhEmi>");
        if (!s.dhSaiEnt.isEmpty())
            x += QStringLiteral("<dhSaiEnt>") + s.dhSaiEnt + QStringLiteral("</dhSaiEnt>");
    } else {
        // Older layouts take dates only, the first ten characters (yyyy-MM-dd) of dhEmi and
        // dhSaiEnt, with the exit time in hSaiEnt.
        x += QStringLiteral("<dEmi>") + s.dhEmi.left(10) + QStringLiteral("</dEmi>");
        if (!s.dhSaiEnt.isEmpty())
            x += QStringLiteral("<dSaiEnt>") + s.dhSaiEnt.left(10) + QStringLiteral("</dSaiEnt>");
        if (!s.hSaiEnt.isEmpty())
            x += QStringLiteral("<hSaiEnt>") + s.hSaiEnt + QStringLiteral("</hSaiEnt>");
    }
    x += QStringLiteral("<tpNF>") + s.tpNF + QStringLiteral("</tpNF>");
    if (modern(s))
        x += QStringLiteral("<idDest>1</idDest>");
    // cDV repeats the key's last character, its check digit.
    x += QStringLiteral("<cMunFG>3550308</cMunFG><tpImp>1</tpImp><tpEmis>1</tpEmis><cDV>") + key.right(1)
         + QStringLiteral("</cDV><tpAmb>") + s.tpAmb + QStringLiteral("</tpAmb><finNFe>1</finNFe>");
    if (modern(s))
        x += QStringLiteral("<indFinal>0</indFinal><indPres>9</indPres>");
    x += QStringLiteral("<procEmi>0</procEmi><verProc>GERADOR 1.0</verProc></ide>");
    x += QStringLiteral("<emit>") + party(s.emitCnpj, s.emitCpf) + QStringLiteral("<xNome>") + xmlEscape(s.emitName)
         + QStringLiteral("</xNome><xFant>EXEMPLO</xFant><enderEmit><xLgr>RUA DAS FLORES</xLgr><nro>100</nro><xBairro>CENTRO</xBairro>"
                          "<cMun>3550308</cMun><xMun>SAO PAULO</xMun><UF>SP</UF><CEP>01001000</CEP><cPais>1058</cPais><xPais>BRASIL</xPais>"
                          "<fone>1133334444</fone></enderEmit><IE>")
         + s.emitIE + QStringLiteral("</IE><CRT>3</CRT></emit>");
    x += QStringLiteral("<dest>") + party(s.destCnpj, s.destCpf) + QStringLiteral("<xNome>") + xmlEscape(s.destName)
         + QStringLiteral("</xNome><enderDest><xLgr>AV BRASIL</xLgr><nro>2000</nro><xBairro>JARDIM</xBairro><cMun>3304557</cMun>"
                          "<xMun>RIO DE JANEIRO</xMun><UF>RJ</UF><CEP>20000000</CEP><cPais>1058</cPais><xPais>BRASIL</xPais></enderDest>");
    if (modern(s))
        x += QStringLiteral("<indIEDest>1</indIEDest>");
    if (!s.destIE.isEmpty())
        x += QStringLiteral("<IE>") + s.destIE + QStringLiteral("</IE>");
    x += QStringLiteral("</dest>");
    qint64 total = 0;
    // Two items cost 10.99 and 20.99 and total 31.98 (3198 cents); PIS and COFINS values stay at
    // 0.00 whatever the item costs.
    for (int i = 1; i <= s.items; ++i) {
        const qint64 cents = 1000 * i + 99; // item i costs i*10 + 0.99
        total += cents;
        // Each item's ICMS is 18% truncated to whole cents (1099 gives 19782 / 100 = 197, "1.97");
        // vUnCom carries ten decimals, the two from money plus eight appended zeros.
        x += QStringLiteral("<det nItem=\"") + QString::number(i) + QStringLiteral("\"><prod><cProd>P") + pad(i, 5)
             + QStringLiteral("</cProd><cEAN>SEM GTIN</cEAN><xProd>") + xmlEscape(s.xProd) + QLatin1Char(' ') + QString::number(i)
             + QStringLiteral("</xProd><NCM>84713012</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>1.0000</qCom><vUnCom>") + money(cents)
             + QStringLiteral("00000000</vUnCom><vProd>") + money(cents)
             + QStringLiteral("</vProd><cEANTrib>SEM GTIN</cEANTrib><uTrib>UN</uTrib><qTrib>1.0000</qTrib><vUnTrib>") + money(cents)
             + QStringLiteral("</vUnTrib><indTot>1</indTot></prod><imposto><ICMS><ICMS00><orig>0</orig><CST>00</CST><modBC>3</modBC><vBC>")
             + money(cents) + QStringLiteral("</vBC><pICMS>18.00</pICMS><vICMS>") + money(cents * 18 / 100)
             + QStringLiteral("</vICMS></ICMS00></ICMS><PIS><PISAliq><CST>01</CST><vBC>") + money(cents)
             + QStringLiteral("</vBC><pPIS>1.65</pPIS><vPIS>0.00</vPIS></PISAliq></PIS><COFINS><COFINSAliq><CST>01</CST><vBC>") + money(cents)
             + QStringLiteral("</vBC><pCOFINS>7.60</pCOFINS><vCOFINS>0.00</vCOFINS></COFINSAliq></COFINS></imposto>");
        if (!s.infAdProd.isEmpty())
            x += QStringLiteral("<infAdProd>") + xmlEscape(s.infAdProd) + QStringLiteral("</infAdProd>");
        x += QStringLiteral("</det>");
    }
    // vNF comes from the recipe whenever it is not null, so a non-null empty string writes an
    // empty vNF; the same text is reused for cobr's vOrig, vLiq and vDup and for pag's vPag.
    const QString vNF = s.vNF.isNull() ? money(total) : s.vNF;
    // The total's ICMS is 18% of the summed cents, truncated, computed from the total rather than
    // added up from the items.
    x += QStringLiteral("<total><ICMSTot><vBC>") + money(total) + QStringLiteral("</vBC><vICMS>") + money(total * 18 / 100)
         + QStringLiteral("</vICMS><vBCST>0.00</vBCST><vST>0.00</vST><vProd>") + money(total)
         + QStringLiteral("</vProd><vFrete>0.00</vFrete><vSeg>0.00</vSeg><vDesc>0.00</vDesc><vII>0.00</vII><vIPI>0.00</vIPI>"
                          "<vPIS>0.00</vPIS><vCOFINS>0.00</vCOFINS><vOutro>0.00</vOutro><vNF>")
         + vNF + QStringLiteral("</vNF></ICMSTot>");
    // The ISSQN totals are fixed amounts and do not depend on the items.
    if (s.withIssqn)
        x += QStringLiteral("<ISSQNtot><vServ>150.00</vServ><vBC>150.00</vBC><vISS>7.50</vISS></ISSQNtot>");
    // vNFTot is the product total plus 100 cents, matching the fixed vIBS 0.10 and vCBS 0.90
    // written here: a 31.98 total gives 32.98.
    if (s.withReform)
        x += QStringLiteral("<IBSCBSTot><vBCIBSCBS>") + money(total)
             + QStringLiteral("</vBCIBSCBS><gIBS><gIBSUF><vDif>0.00</vDif><vDevTrib>0.00</vDevTrib><vIBSUF>0.10</vIBSUF></gIBSUF>"
                              "<gIBSMun><vDif>0.00</vDif><vDevTrib>0.00</vDevTrib><vIBSMun>0.00</vIBSMun></gIBSMun><vIBS>0.10</vIBS>"
                              "<vCredPres>0.00</vCredPres><vCredPresCondSus>0.00</vCredPresCondSus></gIBS><gCBS><vDif>0.00</vDif>"
                              "<vDevTrib>0.00</vDevTrib><vCBS>0.90</vCBS><vCredPres>0.00</vCredPres><vCredPresCondSus>0.00</vCredPresCondSus>"
                              "</gCBS></IBSCBSTot><vNFTot>")
             + money(total + 100) + QStringLiteral("</vNFTot>");
    x += QStringLiteral("</total>");
    if (s.withTransp)
        x += QStringLiteral("<transp><modFrete>0</modFrete><transporta><CNPJ>99888777000105</CNPJ><xNome>TRANSPORTES RAPIDOS</xNome>"
                        "<UF>SP</UF></transporta><vol><qVol>3</qVol><esp>CAIXA</esp><pesoL>12.500</pesoL><pesoB>13.000</pesoB></vol></transp>");
    if (s.withCobr)
        x += QStringLiteral("<cobr><fat><nFat>") + QString::number(s.nNF) + QStringLiteral("</nFat><vOrig>") + vNF + QStringLiteral("</vOrig><vLiq>")
         + vNF + QStringLiteral("</vLiq></fat><dup><nDup>001</nDup><dVenc>2023-06-10</dVenc><vDup>") + vNF + QStringLiteral("</vDup></dup></cobr>");
    // Only layout 4.00 gets the pag group, with one payment of the whole vNF.
    if (s.layout == QLatin1String("4.00"))
        x += QStringLiteral("<pag><detPag><tPag>15</tPag><vPag>") + vNF + QStringLiteral("</vPag></detPag></pag>");
    if (!s.infCpl.isEmpty())
        x += QStringLiteral("<infAdic><infCpl>") + xmlEscape(s.infCpl) + QStringLiteral("</infCpl></infAdic>");
    x += QStringLiteral("</infNFe>");
    // Digest, signature value and certificate are left empty, and the Reference points at "#NFe"
    // plus the key, the Id written on infNFe, so a signer can fill the template in.
    if (s.signatureTemplate) {
        x += QStringLiteral("<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
                            "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
                            "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/><Reference URI=\"#NFe")
             + key
             + QStringLiteral("\"><Transforms><Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
                              "<Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></Transforms>"
                              "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><DigestValue></DigestValue></Reference>"
                              "</SignedInfo><SignatureValue></SignatureValue><KeyInfo><X509Data><X509Certificate></X509Certificate>"
                              "</X509Data></KeyInfo></Signature>");
    }
    x += QStringLiteral("</NFe>");
    return x.toUtf8();
}

// Without a protocol the output is the declaration followed directly by the bare NFe element.
QByteArray nfeFile(const NFeRecipe &s)
{
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    if (!s.withProtocol)
        return out + nfeElement(s);
    const QString key = nfeKey(s);
    out += "<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"" + s.layout.toUtf8() + "\">";
    out += nfeElement(s);
    // nProt is a fixed prefix followed by 100000 + nNF (nNF 1234 gives "135230000101234"). digVal
    // is fixed text that signNFe replaces with the real DigestValue. xMotivo is the authorization
    // text only for cStat "100" and the denial text for any other status.
    out += "<protNFe versao=\"" + s.layout.toUtf8() + "\"><infProt><tpAmb>1</tpAmb><verAplic>SP_NFE_PL_009_V4</verAplic><chNFe>"
           + key.toUtf8() + "</chNFe><dhRecbto>2023-05-10T14:35:12-03:00</dhRecbto><nProt>135230000" + QByteArray::number(100000 + s.nNF)
           + "</nProt><digVal>q1w2e3r4t5y6u7i8o9p0a1s2d3f=</digVal><cStat>" + s.cStat.toUtf8() + "</cStat><xMotivo>"
           + (s.cStat == QLatin1String("100") ? QByteArray("Autorizado o uso da NF-e") : QByteArray("Uso Denegado"))
           + "</xMotivo></infProt></protNFe></nfeProc>";
    return out;
}

} // namespace kesta::test
