/*
 * Builds retDistDFeInt distribution answers for tests. Each Doc pairs an NSU and a schema name
 * with summary, event or full invoice XML built around key(number), and answer packs the docs,
 * gzip-compressed and base64-encoded, into docZip elements. wrapped and distributionCase turn
 * answers into the JSON the test server reads. pointNationalServicesAt sends the program's
 * distribution requests to that server, and askedUltNsu reads back what a request asked for.
 */
#include "support/dfeanswers.h"

#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <zlib.h>

namespace kesta::test::dfe {

QByteArray gzip(const QByteArray &data)
{
    z_stream z{};
    // 15 + 16 window bits make zlib write a gzip header and trailer instead of the zlib wrapper.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // Sized from deflateBound so the single Z_FINISH call can finish in one pass; out is then cut
    // to total_out.
    QByteArray out(int(deflateBound(&z, uLong(data.size()))) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(int(z.total_out));
    deflateEnd(&z);
    return out;
}

QString key(int number)
{
    // cUF AAMM CNPJ mod serie nNF tpEmis cNF, then the module-11 check digit.
    const QString base = QStringLiteral("3524051122233300018155001") + QStringLiteral("%1").arg(number, 9, 10, QLatin1Char('0'))
        + QStringLiteral("112345678");
    // Weights 2 to 9 repeat from the rightmost digit leftward, so the last digit weighs 2 and the
    // ninth from the right weighs 2 again.
    int sum = 0;
    for (int i = 0; i < base.size(); ++i)
        sum += base.at(base.size() - 1 - i).digitValue() * (2 + i % 8);
    // Remainders 0 and 1 give 11 and 10, which become digit 0; a remainder of 5 gives 6.
    const int dv = 11 - sum % 11;
    return base + QString::number(dv >= 10 ? 0 : dv);
}

QString nsu(qint64 n)
{
    // Zero-padded to 15 digits, e.g. 42 becomes 000000000000042.
    return QStringLiteral("%1").arg(n, 15, 10, QLatin1Char('0'));
}

Doc resNFe(qint64 n, int number, const QString &name)
{
    // An ampersand in the name is escaped to &amp;, so names such as A & B keep the XML
    // well-formed.
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><resNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.01\"><chNFe>"
        + key(number).toUtf8() + "</chNFe><CNPJ>11222333000181</CNPJ><xNome>" + name.toUtf8().replace("&", "&amp;")
        + "</xNome><IE>110042490114</IE><dhEmi>2024-05-10T14:32:05-03:00</dhEmi><tpNF>1</tpNF><vNF>1234.56</vNF>"
          "<digVal>nXu0sqk5y7yYf7Lk0S0Y0cBvQ9w=</digVal><dhRecbto>2024-05-10T14:33:12-03:00</dhRecbto><nProt>135240001234567</nProt>"
          "<cSitNFe>1</cSitNFe></resNFe>";
    return {n, QStringLiteral("resNFe_v1.01.xsd"), xml};
}

Doc resEvento(qint64 n, int number)
{
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><resEvento xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.01\">"
                           "<cOrgao>35</cOrgao><CNPJ>11222333000181</CNPJ><chNFe>"
        + key(number).toUtf8()
        + "</chNFe><dhEvento>2024-05-12T08:00:00-03:00</dhEvento><tpEvento>110111</tpEvento><nSeqEvento>1</nSeqEvento>"
          "<xEvento>Cancelamento</xEvento><dhRecbto>2024-05-12T08:00:05-03:00</dhRecbto><nProt>135240001299999</nProt></resEvento>";
    return {n, QStringLiteral("resEvento_v1.01.xsd"), xml};
}

Doc procNFe(qint64 n, int number)
{
    const QByteArray k = key(number).toUtf8();
    // The same key appears as the infNFe Id, prefixed with NFe, and again in the protocol's chNFe.
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><NFe>"
                           "<infNFe Id=\"NFe" + k + "\" versao=\"4.00\"><ide><cUF>35</cUF><mod>55</mod><serie>1</serie><nNF>" + QByteArray::number(number)
        + "</nNF><dhEmi>2024-05-11T09:15:00-03:00</dhEmi><tpNF>0</tpNF></ide><emit><CNPJ>11222333000181</CNPJ><xNome>FORNECEDOR COMPLETO</xNome>"
          "<IE>110042490114</IE></emit><dest><CNPJ>11222333000181</CNPJ></dest><total><ICMSTot><vNF>99.90</vNF></ICMSTot></total></infNFe></NFe>"
          "<protNFe versao=\"4.00\"><infProt><tpAmb>1</tpAmb><chNFe>" + k
        + "</chNFe><dhRecbto>2024-05-11T09:16:00-03:00</dhRecbto><nProt>135240000000001</nProt><digVal>Zm9v</digVal><cStat>100</cStat>"
          "<xMotivo>Autorizado o uso da NF-e</xMotivo></infProt></protNFe></nfeProc>";
    return {n, QStringLiteral("procNFe_v4.00.xsd"), xml};
}

QByteArray answer(int cStat, const QString &motivo, qint64 ult, qint64 max, const QList<Doc> &docs)
{
    QByteArray out = "<retDistDFeInt xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.01\"><tpAmb>1</tpAmb><verAplic>1.7.6</verAplic><cStat>"
        + QByteArray::number(cStat) + "</cStat><xMotivo>" + motivo.toUtf8() + "</xMotivo><dhResp>2024-05-20T10:11:12-03:00</dhResp><ultNSU>"
        + nsu(ult).toUtf8() + "</ultNSU><maxNSU>" + nsu(max).toUtf8() + "</maxNSU>";
    // Without docs the loteDistDFeInt element is left out entirely.
    if (!docs.isEmpty()) {
        out += "<loteDistDFeInt>";
        for (const Doc &d : docs)
            out += "<docZip NSU=\"" + nsu(d.nsu).toUtf8() + "\" schema=\"" + d.schema.toUtf8() + "\">" + gzip(d.xml).toBase64() + "</docZip>";
        out += "</loteDistDFeInt>";
    }
    return out + "</retDistDFeInt>";
}

QByteArray found(qint64 ult, qint64 max, const QList<Doc> &docs)
{
    return answer(138, QStringLiteral("Documento(s) localizado(s)"), ult, max, docs);
}

QByteArray nothing(qint64 ult)
{
    // ultNSU and maxNSU are both ult, and the answer carries no documents.
    return answer(137, QStringLiteral("Nenhum documento localizado"), ult, ult);
}

QJsonObject wrapped(const QByteArray &body, int delayMs)
{
    QJsonObject o{{QStringLiteral("wrap"), true}, {QStringLiteral("body"), QString::fromUtf8(body)}};
    // delay_ms is added only for a nonzero delay.
    if (delayMs)
        o.insert(QStringLiteral("delay_ms"), delayMs);
    return o;
}

QByteArray distributionCase(const QJsonArray &answers)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("distribution"), answers}}).toJson(QJsonDocument::Compact);
}

bool pointNationalServicesAt(const QString &distributionUrl)
{
    // The data folder is created first because the endpoint table is written into it; opening
    // WriteOnly replaces any earlier table.
    QDir().mkpath(paths::dataDir());
    QFile ini(QDir(paths::dataDir()).filePath(QStringLiteral("ACBrNFeServicos.ini")));
    if (!ini.open(QIODevice::WriteOnly))
        return false;
    ini.write("[NFe_AN_P]\nNFeDistribuicaoDFe_1.01=" + distributionUrl.toUtf8() + "\n");
    return true;
}

QString askedUltNsu(const QByteArray &body)
{
    const int a = body.indexOf("<ultNSU>");
    const int b = body.indexOf("</ultNSU>");
    // 8 is the length of <ultNSU>. For example, <ultNSU>000000000000005</ultNSU> gives
    // 000000000000005, and a missing opening or closing tag gives an empty string.
    return a < 0 || b < 0 ? QString() : QString::fromUtf8(body.mid(a + 8, b - a - 8));
}

} // namespace kesta::test::dfe
