/*
 * Renders an NFeDocument as an HTML page of labelled table cells, one element per source line.
 * Html gathers the lines: field and line escape their text, and raw adds markup as given.
 * portalResultHtml walks the document through a fixed sequence of sections (key, note data,
 * parties, emission, events, details, totals, transport, billing, additional information,
 * products). It uses address and item for the repeated groups and takes per-item extras from
 * PortalPageOptions by position. The lines are joined with newlines at the end.
 */
#include "support/portalpagegen.h"

#include <QStringList>

namespace kesta::test {

namespace {

using documents::NFeAddress;
using documents::NFeDocument;
using documents::NFeItem;
using documents::NFeParty;
using documents::PortalItemExtra;

// As in the generator, "&" is replaced first so the entities added for "<" and ">" are not escaped
// again.
QString esc(QString t)
{
    return t.replace(QLatin1Char('&'), QStringLiteral("&amp;"))
        .replace(QLatin1Char('<'), QStringLiteral("&lt;"))
        .replace(QLatin1Char('>'), QStringLiteral("&gt;"));
}

// 1.234,56 with the given decimals.
QString br(const Decimal &d, int decimals = 2)
{
    // The value is rescaled to the wanted decimals and split by 10^decimals: units 123456 at two
    // decimals gives whole 1234 and fraction 56, which become "1.234,56". The sign is taken off
    // first and put back in front of the digits.
    const Decimal r = d.rescaled(decimals);
    const bool negative = r.units < 0;
    qint64 u = negative ? -r.units : r.units;
    qint64 div = 1;
    for (int i = 0; i < decimals; ++i)
        div *= 10;
    QString whole = QString::number(u / div);
    // Dots go in every three digits counting from the right and stop before position 0: "1234567"
    // becomes "1234.567", then "1.234.567".
    for (qsizetype i = whole.size() - 3; i > 0; i -= 3)
        whole.insert(i, QLatin1Char('.'));
    QString out = (negative ? QStringLiteral("-") : QString()) + whole;
    // With zero decimals no comma is written. The fraction is zero-padded to the decimals, so 1 at
    // four decimals (units 10000) gives "1,0000".
    if (decimals > 0)
        out += QLatin1Char(',') + QStringLiteral("%1").arg(u % div, decimals, 10, QLatin1Char('0'));
    return out;
}

// Fourteen characters are punctuated as a CNPJ ("11222333000181" becomes "11.222.333/0001-81") and
// eleven as a CPF ("12345678901" becomes "123.456.789-01"); any other length, empty included, is
// returned as it is.
QString cnpjText(const QString &c)
{
    if (c.size() == 14)
        return c.left(2) + u'.' + c.mid(2, 3) + u'.' + c.mid(5, 3) + u'/' + c.mid(8, 4) + u'-' + c.mid(12);
    if (c.size() == 11)
        return c.left(3) + u'.' + c.mid(3, 3) + u'.' + c.mid(6, 3) + u'-' + c.mid(9);
    return c;
}

// Date and time are followed by the UTC offset as signed hours and minutes: -10800 seconds gives
// "-03:00" and zero gives "+00:00". An invalid date-time gives an empty string.
QString dateTimeText(const QDateTime &dt)
{
    if (!dt.isValid())
        return {};
    const int off = dt.offsetFromUtc();
    const int a = off < 0 ? -off : off;
    return dt.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")) + (off < 0 ? u'-' : u'+')
        + QStringLiteral("%1:%2").arg(a / 3600, 2, 10, QLatin1Char('0')).arg(a % 3600 / 60, 2, 10, QLatin1Char('0'));
}

// Each call appends exactly one line, so the joined page keeps one cell or tag per source line.
class Html
{
public:
    // A label and its value glued on one source line.
    void field(const QString &label, const QString &value)
    {
        lines << QStringLiteral("<td><label>") + esc(label) + QStringLiteral("</label><span>") + esc(value)
                + QStringLiteral("</span></td>");
    }
    // line writes a bare cell with no label. raw is not escaped, so it is used for tags and for
    // text that already holds entities.
    void line(const QString &text) { lines << QStringLiteral("<td>") + esc(text) + QStringLiteral("</td>"); }
    void raw(const QString &html) { lines << html; }
    QStringList lines;
};

// withComplement appends xCpl after the number only when it is set; the emitter's call passes
// false and the recipient's true. An eight-character CEP gets a hyphen after its fifth character
// ("01001000" becomes "01001-000"), and other lengths are shown unchanged.
void address(Html &h, const NFeAddress &a, const QString &foneLabel, const QString &ieLabel, const QString &ie, bool withComplement)
{
    QString ender = a.xLgr + QStringLiteral(", ") + a.nro;
    if (withComplement && !a.xCpl.isEmpty())
        ender += u' ' + a.xCpl;
    h.field(QStringLiteral("Endereço"), ender);
    h.field(QStringLiteral("Bairro / Distrito"), a.xBairro);
    h.field(QStringLiteral("CEP"), a.CEP.size() == 8 ? a.CEP.left(5) + u'-' + a.CEP.mid(5) : a.CEP);
    h.field(QStringLiteral("Município"), a.cMun + QStringLiteral(" - ") + a.xMun);
    h.field(foneLabel, a.fone);
    h.field(QStringLiteral("UF"), a.UF);
    h.field(QStringLiteral("País"), a.cPais + QStringLiteral(" - ") + a.xPais);
    h.field(ieLabel, ie);
}

// Each item opens with five bare cells (number, description, quantity, unit, value) that line up
// with the products table's header, then its labelled details.
void item(Html &h, const NFeItem &it, const PortalItemExtra &x)
{
    h.line(QString::number(it.nItem));
    h.line(it.xProd);
    h.line(br(it.qCom, 4));
    h.line(it.uCom);
    h.line(br(it.vProd));
    h.field(QStringLiteral("Código do Produto"), it.cProd);
    h.field(QStringLiteral("Código NCM"), it.NCM);
    h.field(QStringLiteral("CFOP"), it.CFOP);
    h.field(QStringLiteral("Valor Total do Frete"), br(it.vFrete));
    h.field(QStringLiteral("Código EAN Comercial"), it.cEAN);
    h.field(QStringLiteral("Unidade Comercial"), it.uCom);
    h.field(QStringLiteral("Quantidade Comercial"), br(it.qCom, 4));
    h.field(QStringLiteral("Código EAN Tributável"), it.cEANTrib);
    h.field(QStringLiteral("Unidade Tributável"), it.uTrib);
    h.field(QStringLiteral("Quantidade Tributável"), br(it.qTrib, 4));
    h.field(QStringLiteral("Valor unitário de comercialização"), br(it.vUnCom, 4));
    h.field(QStringLiteral("Valor unitário de tributação"), br(it.vUnTrib, 4));
    h.field(QStringLiteral("Valor do Desconto"), br(it.vDesc));
    h.field(QStringLiteral("Outras despesas acessórias"), br(it.vOutro));
    // The vehicle group is written only when the extra sets hasVehicle; its labels keep their
    // trailing spaces as written.
    if (x.hasVehicle) {
        h.line(QStringLiteral("Veículo"));
        h.field(QStringLiteral("Chassi do veículo "), x.vehicle.chassi);
        h.field(QStringLiteral("Cor "), x.vehicle.cCor);
        h.field(QStringLiteral("Descrição da cor "), x.vehicle.xCor);
        h.field(QStringLiteral("Serial (Série) "), x.vehicle.nSerie);
        h.field(QStringLiteral("Tipo de Combustível "), x.vehicle.tpComb);
        h.field(QStringLiteral("Número de Motor "), x.vehicle.nMotor);
        h.field(QStringLiteral("Ano Modelo de Fabricação "), QString::number(x.vehicle.anoMod));
        h.field(QStringLiteral("Ano de Fabricação "), QString::number(x.vehicle.anoFab));
    }
    const auto &t = it.imposto;
    h.line(QStringLiteral("ICMS Normal e ST"));
    // The text after each code in these fields is fixed and does not depend on the code's value.
    h.field(QStringLiteral("Origem da Mercadoria"), t.icmsOrig + QStringLiteral(" - Nacional"));
    h.field(QStringLiteral("Tributação do ICMS"), t.icmsCst + QStringLiteral(" - Tributação"));
    h.field(QStringLiteral("Modalidade Definição da BC ICMS NORMAL"), QStringLiteral("3 - Valor da Operação"));
    // CST 70 gets its own label set and shows the reduction and margin percentages, which come
    // from the item's extra rather than the document; every other CST gets the plain ICMS Normal
    // and ST labels.
    if (t.icmsCst == u"70") {
        h.field(QStringLiteral("Percentual Redução de BC do ICMS Normal"), br(x.pRedBC, 4));
        h.field(QStringLiteral("Base de Cálculo"), br(t.icmsVBC));
        h.field(QStringLiteral("Alíquota"), br(t.icmsPICMS, 4));
        h.field(QStringLiteral("Valor"), br(t.icmsVICMS));
        h.field(QStringLiteral("Percentual da Margen de Valor Adicionado do ICMS ST"), br(x.pMVAST, 4));
        h.field(QStringLiteral("Percentual da Redução de BC do ICMS ST"), br(x.pRedBCST, 4));
        h.field(QStringLiteral("Valor da BC do ICMS ST"), br(t.icmsVBCST));
        h.field(QStringLiteral("Alíquota do Imposto do ICMS ST"), br(t.icmsPICMSST, 4));
        h.field(QStringLiteral("Valor do ICMS ST"), br(t.icmsVICMSST));
    } else {
        h.field(QStringLiteral("Base de Cálculo do ICMS Normal"), br(t.icmsVBC));
        h.field(QStringLiteral("Alíquota ICMS Normal"), br(t.icmsPICMS, 4));
        h.field(QStringLiteral("Valor do ICMS Normal"), br(t.icmsVICMS));
        h.field(QStringLiteral("Base de Cálculo do ICMS ST"), br(t.icmsVBCST));
        h.field(QStringLiteral("Alíquota do ICMS ST"), br(t.icmsPICMSST, 4));
        h.field(QStringLiteral("Valor do ICMS ST"), br(t.icmsVICMSST));
    }
    // The IPI group is written only when the extra asks for it; its class field is always empty
    // and cEnq comes from the extra.
    if (x.hasIpi) {
        h.line(QStringLiteral("IMPOSTO SOBRE PRODUTOS INDUSTRIALIZADOS "));
        h.field(QStringLiteral("Classe de Enquadramento"), QString());
        h.field(QStringLiteral("Código de Enquadramento"), x.cEnq);
        h.field(QStringLiteral("CST"), t.ipiCst + QStringLiteral(" - Saída tributada"));
        h.field(QStringLiteral("Base de Cálculo"), br(t.ipiVBC));
        h.field(QStringLiteral("Alíquota"), br(t.ipiPIPI, 4));
        h.field(QStringLiteral("Valor IPI"), br(t.ipiVIPI));
    }
}

} // namespace

// v200 changes only the wording of two labels in the totals.
QString portalResultHtml(const NFeDocument &d, const PortalPageOptions &options)
{
    Html h;
    const bool v200 = d.versao == u"2.00";
    h.raw(QStringLiteral("<html><head><meta charset=\"utf-8\"><title>Consulta Completa</title>"));
    // The script block is added only when options.withScript is set; nothing else on the page
    // depends on it.
    if (options.withScript) {
        h.raw(QStringLiteral("<script type=\"text/javascript\">"));
        h.raw(QStringLiteral("function mostra(aba) {"));
        h.raw(QStringLiteral("  document.getElementById(aba).style.display = 'block';"));
        h.raw(QStringLiteral("}"));
        h.raw(QStringLiteral("</script>"));
    }
    h.raw(QStringLiteral("</head><body><form id=\"aspnetForm\"><table>"));
    h.raw(QStringLiteral("<tr>"));
    // An empty string adds a blank source line inside the first row.
    h.raw(QString());
    QString spacedKey;
    // The key is split into groups of four separated by single spaces, with none after the last
    // group: 44 characters give 11 groups and 10 spaces.
    for (qsizetype i = 0; i < d.chave.size(); i += 4)
        spacedKey += d.chave.mid(i, 4) + (i + 4 < d.chave.size() ? QStringLiteral(" ") : QString());
    h.field(QStringLiteral("Chave de Acesso"), spacedKey);
    h.field(QStringLiteral("Número"), d.ide.nNF);
    h.field(QStringLiteral("Versão XML"), d.versao);
    h.raw(QStringLiteral("</tr>"));
    h.raw(QStringLiteral("<tr><th>Dados da NF-e</th></tr>"));
    h.field(QStringLiteral("Modelo"), d.ide.mod);
    h.field(QStringLiteral("Série"), d.ide.serie);
    h.field(QStringLiteral("Número"), d.ide.nNF);
    h.field(QStringLiteral("Data de Emissão"), dateTimeText(d.ide.dhEmi));
    // Written raw because the label holds &nbsp; entities that field would turn into "&amp;nbsp;".
    h.raw(QStringLiteral("<td><label>Valor&nbsp;Total&nbsp;da&nbsp;Nota&nbsp;Fiscal&nbsp;&nbsp;</label><span>") + br(d.total.vNF)
          + QStringLiteral("</span></td>"));
    h.raw(QStringLiteral("<tr><th>EMITENTE</th></tr>"));
    h.field(QStringLiteral("CNPJ"), cnpjText(d.emitente.cpfCnpj()));
    h.field(QStringLiteral("Nome / Razão Social"), d.emitente.xNome);
    h.field(QStringLiteral("Inscrição Estadual"), d.emitente.IE);
    h.field(QStringLiteral("UF"), d.emitente.ender.UF);
    h.raw(QStringLiteral("<tr><th>DESTINATÁRIO</th></tr>"));
    // The recipient is labelled CPF when it has no CNPJ, and cnpjText punctuates the number by its
    // length.
    h.field(d.destinatario.CNPJ.isEmpty() ? QStringLiteral("CPF") : QStringLiteral("CNPJ"), cnpjText(d.destinatario.cpfCnpj()));
    h.field(QStringLiteral("Nome / Razão Social"), d.destinatario.xNome);
    h.field(QStringLiteral("Inscrição Estadual"), d.destinatario.IE);
    h.field(QStringLiteral("UF"), d.destinatario.ender.UF);
    h.raw(QStringLiteral("<tr><th>EMISSÃO</th></tr>"));
    h.field(QStringLiteral("Processo"), d.ide.procEmi + QStringLiteral(" - com aplicativo do contribuinte"));
    h.field(QStringLiteral("Versão do Processo"), d.ide.verProc);
    h.field(QStringLiteral("Tipo de Emissão"), d.ide.tpEmis + QStringLiteral(" - Normal"));
    h.field(QStringLiteral("Finalidade"), d.ide.finNFe + QStringLiteral(" - Normal"));
    h.field(QStringLiteral("Natureza da Operação"), d.ide.natOp);
    h.field(QStringLiteral("Tipo da Operação"), d.ide.tpNF + QStringLiteral(" - Saída"));
    // The payment row appears only when the document carries indPag.
    if (!d.ide.indPag.isEmpty())
        h.field(QStringLiteral("Forma de Pagamento"), d.ide.indPag + QStringLiteral(" - Pagamento à vista"));
    h.field(QStringLiteral("Digest Value da NF-e"), d.protocol.digVal);
    h.raw(QStringLiteral("<tr><th>Eventos da NF-e</th></tr><tr>"));
    h.line(QStringLiteral("Autorização de Uso "));
    h.line(d.protocol.nProt);
    // The receipt time puts "às" between date and time. dateTimeText's first 19 characters are
    // that same "dd/MM/yyyy HH:mm:ss", so mid(19) keeps only its offset, e.g. "-03:00".
    h.line(d.protocol.dhRecbto.isValid()
               ? d.protocol.dhRecbto.toString(QStringLiteral("dd/MM/yyyy 'às' HH:mm:ss")) + dateTimeText(d.protocol.dhRecbto).mid(19)
               : QString());
    h.raw(QStringLiteral("</tr>"));

    h.raw(QStringLiteral("<tr><th>Dados do Emitente</th></tr>"));
    const NFeParty &e = d.emitente;
    h.field(QStringLiteral("Nome / Razão Social"), e.xNome);
    h.field(QStringLiteral("Nome Fantasia"), e.xFant);
    h.field(e.CNPJ.isEmpty() ? QStringLiteral("CPF") : QStringLiteral("CNPJ"), cnpjText(e.cpfCnpj()));
    // The emitter's address leaves out the complement, and the recipient's below includes it.
    address(h, e.ender, QStringLiteral("Telefone"), QStringLiteral("Inscrição Estadual"), e.IE, false);
    h.field(QStringLiteral("Município da Ocorrência do Fato Gerador do ICMS"), d.ide.cMunFG);

    h.raw(QStringLiteral("<tr><th>Dados do destinatário</th></tr>"));
    const NFeParty &r = d.destinatario;
    h.field(QStringLiteral("Nome / Razão social"), r.xNome);
    h.field(r.CNPJ.isEmpty() ? QStringLiteral("CPF") : QStringLiteral("CNPJ"), cnpjText(r.cpfCnpj()));
    address(h, r.ender, QStringLiteral("Telefone"), QStringLiteral("Inscrição estadual"), r.IE, true);
    h.raw(QStringLiteral("<tr><th>Totais</th></tr>"));
    const auto &t = d.total;
    h.field(QStringLiteral("Base de Cálculo ICMS"), br(t.vBC));
    h.field(QStringLiteral("Valor do ICMS"), br(t.vICMS));
    h.field(QStringLiteral("Base de Cálculo ICMS ST"), br(t.vBCST));
    h.field(QStringLiteral("Valor ICMS Substituição"), br(t.vST));
    h.field(v200 ? QStringLiteral("Valor Total dos Produtos") : QStringLiteral("Valor dos Produtos"), br(t.vProd));
    h.field(QStringLiteral("Valor do Frete"), br(t.vFrete));
    h.field(QStringLiteral("Valor do Seguro"), br(t.vSeg));
    h.field(QStringLiteral("Outras Despesas Acessórias"), br(t.vOutro));
    h.field(QStringLiteral("Valor Total do IPI"), br(t.vIPI));
    h.field(QStringLiteral("Valor Total da NFe"), br(t.vNF));
    h.field(v200 ? QStringLiteral("Valor Total dos Descontos") : QStringLiteral("Valor dos Descontos"), br(t.vDesc));
    h.field(QStringLiteral("Valor do II"), br(t.vII));
    h.field(QStringLiteral("Valor do PIS"), br(t.vPIS));
    h.field(QStringLiteral("Valor da COFINS"), br(t.vCOFINS));
    h.field(QStringLiteral("Valor Aproximado dos Tributos"), br(t.vTotTrib));

    h.raw(QStringLiteral("<tr><th>Dados do Transporte</th></tr>"));
    const auto &tr = d.transp;
    h.field(QStringLiteral("Modalidade do Frete"), tr.modFrete + QStringLiteral(" - Por conta do Emitente"));
    // The carrier group is written only when it has a name, a CNPJ or a CPF. The number shown is
    // the CNPJ when present, else the CPF.
    if (!tr.xNome.isEmpty() || !tr.CNPJ.isEmpty() || !tr.CPF.isEmpty()) {
        h.raw(QStringLiteral("<tr><th>Transportador</th></tr>"));
        h.field(QStringLiteral("CNPJ"), cnpjText(tr.CNPJ.isEmpty() ? tr.CPF : tr.CNPJ));
        h.field(QStringLiteral("Razão Social / Nome"), tr.xNome);
        h.field(QStringLiteral("Inscrição Estadual"), tr.IE);
        h.field(QStringLiteral("Endereço Completo"), tr.xEnder);
        h.field(QStringLiteral("Município"), tr.xMun);
        h.field(QStringLiteral("UF"), tr.UF);
    }
    // The vehicle rows appear only when a plate is set.
    if (!tr.placa.isEmpty()) {
        h.raw(QStringLiteral("<tr><th>Veículo</th></tr>"));
        h.field(QStringLiteral("Placa"), tr.placa);
        h.field(QStringLiteral("UF"), tr.placaUF);
    }
    for (const auto &v : tr.vol) {
        h.raw(QStringLiteral("<tr><th>VOLUMES</th></tr>"));
        h.field(QStringLiteral("Quantidade"), v.qVol);
        h.field(QStringLiteral("Espécie"), v.esp);
        h.field(QStringLiteral("Marca"), v.marca);
        h.field(QStringLiteral("Numeração"), v.nVol);
        h.field(QStringLiteral("Peso Líquido"), br(v.pesoL, 3));
        h.field(QStringLiteral("Peso Bruto"), br(v.pesoB, 3));
        break; // the page shows the first volume
    }
    const auto &c = d.cobr;
    // Billing appears when there is an invoice number or at least one duplicate. The duplicate
    // table adds three bare cells per duplicate under its three-column header.
    if (!c.nFat.isEmpty() || !c.dup.isEmpty()) {
        h.raw(QStringLiteral("<tr><th>Dados de Cobrança</th></tr>"));
        h.field(QStringLiteral("Número"), c.nFat);
        h.field(QStringLiteral("Valor Original"), br(c.vOrig));
        h.field(QStringLiteral("Valor Desconto"), br(c.vDesc));
        h.field(QStringLiteral("Valor Líquido"), br(c.vLiq));
        if (!c.dup.isEmpty()) {
            h.raw(QStringLiteral("<tr><th>DUPLICATAS</th></tr>"));
            h.raw(QStringLiteral("<tr><th>Número</th><th>Vencimento</th><th>Valor</th></tr>"));
            for (const auto &dup : c.dup) {
                h.line(dup.nDup);
                h.line(dup.dVenc.toString(QStringLiteral("dd/MM/yyyy")));
                h.line(br(dup.vDup));
            }
        }
    }
    h.raw(QStringLiteral("<tr><th>Informações Adicionais</th></tr>"));
    // Each additional text, when present, gets a heading cell, a "Descrição" cell and then the
    // text itself.
    if (!d.infAdFisco.isEmpty()) {
        h.line(QStringLiteral("INFORMAÇÕES COMPLEMENTARES DE INTERESSE DO FISCO"));
        h.line(QStringLiteral("Descrição"));
        h.line(d.infAdFisco);
    }
    if (!d.infCpl.isEmpty()) {
        h.line(QStringLiteral("INFORMAÇÕES COMPLEMENTARES DE INTERESSE DO CONTRIBUINTE"));
        h.line(QStringLiteral("Descrição"));
        h.line(d.infCpl);
    }
    // The products' heading and the table's header: 87 characters of page text in all.
    h.raw(QStringLiteral("<tr><th>Dados dos Produtos e Serviços</th></tr>"));
    h.raw(QStringLiteral("<tr><th>Num.</th>"));
    h.raw(QStringLiteral("<th>Descrição</th>"));
    h.raw(QStringLiteral("<th>Qtd.</th>"));
    h.raw(QStringLiteral("<th>Unidade Comercial</th>"));
    h.raw(QStringLiteral("<th>Valor(R$)</th></tr>"));
    // Extras are matched to items by position; items past the end of options.extras get a default
    // PortalItemExtra.
    for (qsizetype i = 0; i < d.items.size(); ++i)
        item(h, d.items[i], i < options.extras.size() ? options.extras[i] : PortalItemExtra {});
    h.raw(QStringLiteral("</table></form>"));
    h.raw(QStringLiteral("<div id=\"rodape\">Receita Federal do Brasil</div>"));
    h.raw(QStringLiteral("</body></html>"));
    // Lines are joined with single newlines, with none after the last.
    return h.lines.join(QLatin1Char('\n'));
}

} // namespace kesta::test
