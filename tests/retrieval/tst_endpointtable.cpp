/*
 * Checks how web-service addresses are resolved from an INI-style endpoint table. Text is parsed
 * into an IniDocument. EndpointTable::lookup builds a section name from model, state and
 * environment, follows "Usar" redirects and picks a versioned or bare service key. resolveService
 * then adjusts the version from the schema folder through schemaVersion. The tests also cover the
 * shared table reloaded from the data folder, authoriserOfKey and the parser's rules. Most tests
 * build their table from builtInText() rather than the shared one, so a table file in the data
 * folder cannot change their outcome.
 */
#include "common/paths.h"
#include "retrieval/endpointtable.h"
#include "retrieval/schemaversion.h"
#include "retrieval/services.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kesta;
using namespace kesta::retrieval;

class TestEndpointTable : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls init before every test function, so forgetSchemaList has always run before a
    // test calls resolveService or schemaVersion, including after emptySchemaFolderStops used an
    // empty temporary folder.
    void init() { forgetSchemaList(); }

    void statusQueryPerState_data();
    void statusQueryPerState();
    void nationalServices_data();
    void nationalServices();
    void bahiaTakesItsActionFromItsSection();
    void tableFaults_data();
    void tableFaults();
    void lowerVersionAnswersHigherRequest();
    void higherVersionOnlyFallsBackToBareKeyThenRedirect();
    void eventVersionFollowsSchemaFolder();
    void emptySchemaFolderStops();
    void fileInDataFolderReplacesBuiltIn();
    void keyGivesStateAndModel_data();
    void keyGivesStateAndModel();
    void parserRules();
    void consumerInvoiceSectionsCarryNoAddress();
};

// Production and homologation status-query addresses of the SVRS sections, expected for every
// state whose own section redirects there; the SVAN address is expected only for MA.
static const QString kSvrsP = QStringLiteral("https://nfe.svrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx");
static const QString kSvrsH = QStringLiteral("https://nfe-homologacao.svrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx");
static const QString kSvanP = QStringLiteral("https://www.sefazvirtual.fazenda.gov.br/NFeConsultaProtocolo4/NFeConsultaProtocolo4.asmx");

// Rows of state, environment, expected URL and expected section. The section is the one where the
// URL was found after redirects, so a state served by SVRS reports NFe_SVRS_P, not its own section
// name.
void TestEndpointTable::statusQueryPerState_data()
{
    QTest::addColumn<QString>("uf");
    QTest::addColumn<bool>("production");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("section");

    struct Own
    {
        const char *uf, *url;
    };
    // States with their own production address; for each, the expected section is built from the
    // code, e.g. "AM" gives "NFe_AM_P".
    const Own own[] = {
        {"AM", "https://nfe.sefaz.am.gov.br/services2/services/NfeConsulta4"},
        {"BA", "https://nfe.sefaz.ba.gov.br/webservices/NFeConsultaProtocolo4/NFeConsultaProtocolo4.asmx"},
        {"GO", "https://nfe.sefaz.go.gov.br/nfe/services/NFeConsultaProtocolo4"},
        {"MG", "https://nfe.fazenda.mg.gov.br/nfe2/services/NFeConsultaProtocolo4"},
        {"MS", "https://nfe.sefaz.ms.gov.br/ws/NFeConsultaProtocolo4"},
        {"MT", "https://nfe.sefaz.mt.gov.br/nfews/v2/services/NfeConsulta4"},
        {"PE", "https://nfe.sefaz.pe.gov.br/nfe-service/services/NFeConsultaProtocolo4"},
        {"PR", "https://nfe.sefa.pr.gov.br/nfe/NFeConsultaProtocolo4"},
        {"RS", "https://nfe.sefazrs.rs.gov.br/ws/NfeConsulta/NfeConsulta4.asmx"},
        {"SP", "https://nfe.fazenda.sp.gov.br/ws/nfeconsultaprotocolo4.asmx"},
    };
    for (const Own &o : own) {
        QTest::addRow("%s own", o.uf) << QString::fromLatin1(o.uf) << true << QString::fromLatin1(o.url)
                                      << QStringLiteral("NFe_%1_P").arg(QLatin1String(o.uf));
    }
    // Sixteen states whose production section has no address of its own and must end in the SVRS
    // section.
    for (const char *uf : {"AC", "AL", "AP", "CE", "DF", "ES", "PA", "PB", "PI", "RJ", "RN", "RO", "RR", "SC", "SE", "TO"})
        QTest::addRow("%s via SVRS", uf) << QString::fromLatin1(uf) << true << kSvrsP << QStringLiteral("NFe_SVRS_P");
    QTest::addRow("MA via SVAN") << QStringLiteral("MA") << true << kSvanP << QStringLiteral("NFe_SVAN_P");
    // Homologation follows its own redirect chain: SC reaches the SVRS homologation section,
    // NFe_SVRS_H.
    QTest::addRow("SC homologation via SVRS") << QStringLiteral("SC") << false << kSvrsH << QStringLiteral("NFe_SVRS_H");
    QTest::addRow("SP homologation") << QStringLiteral("SP") << false
                                     << QStringLiteral("https://homologacao.nfe.fazenda.sp.gov.br/ws/nfeconsultaprotocolo4.asmx")
                                     << QStringLiteral("NFe_SP_H");
}

// Every state, whichever section answers, must yield the same version, namespace and SOAP action
// for the status query.
void TestEndpointTable::statusQueryPerState()
{
    QFETCH(QString, uf);
    QFETCH(bool, production);
    QFETCH(QString, url);
    QFETCH(QString, section);

    const EndpointTable table = EndpointTable::fromText(EndpointTable::builtInText());
    auto found = resolveService(table, ServiceKind::StatusQuery, uf,
                                production ? Environment::Production : Environment::Homologation, paths::schemaDir());
    // The message expression calls error() only when the result failed, so a successful row never
    // reads the error of a success.
    QVERIFY2(found.ok(), qPrintable(found.ok() ? QString() : found.error().message));
    QCOMPARE(found->url, url);
    QCOMPARE(found->section, section);
    // The 4.00 is checked after resolveService has also consulted the real schema folder, so the
    // folder must not lower it.
    QCOMPARE(found->version, QStringLiteral("4.00"));
    QCOMPARE(found->nameSpace, QStringLiteral("http://www.portalfiscal.inf.br/nfe/wsdl/NFeConsultaProtocolo4"));
    QCOMPARE(found->soapAction, QStringLiteral("http://www.portalfiscal.inf.br/nfe/wsdl/NFeConsultaProtocolo4/nfeConsultaNF"));
}

// National services are asked for with the pseudo-state "AN". Distribution keeps the table's
// version 1.01, while events drop to the version of the schema file present.
void TestEndpointTable::nationalServices_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("production");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("action");

    const QString dist = QStringLiteral("http://www.portalfiscal.inf.br/nfe/wsdl/NFeDistribuicaoDFe/nfeDistDFeInteresse");
    const QString eve = QStringLiteral("http://www.portalfiscal.inf.br/nfe/wsdl/NFeRecepcaoEvento4/nfeRecepcaoEvento");
    QTest::newRow("distribution P") << int(ServiceKind::Distribution) << true
                                    << QStringLiteral("https://www1.nfe.fazenda.gov.br/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx")
                                    << QStringLiteral("1.01") << dist;
    QTest::newRow("distribution H") << int(ServiceKind::Distribution) << false
                                    << QStringLiteral("https://hom1.nfe.fazenda.gov.br/NFeDistribuicaoDFe/NFeDistribuicaoDFe.asmx")
                                    << QStringLiteral("1.01") << dist;
    // The table holds the 4.00 address; the schema folder only has envEvento_v1.00.xsd.
    QTest::newRow("events P") << int(ServiceKind::Event) << true
                              << QStringLiteral("https://www.nfe.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx")
                              << QStringLiteral("1.00") << eve;
    QTest::newRow("events H") << int(ServiceKind::Event) << false
                              << QStringLiteral("https://hom1.nfe.fazenda.gov.br/NFeRecepcaoEvento4/NFeRecepcaoEvento4.asmx")
                              << QStringLiteral("1.00") << eve;
}

void TestEndpointTable::nationalServices()
{
    QFETCH(int, kind);
    QFETCH(bool, production);
    QFETCH(QString, url);
    QFETCH(QString, version);
    QFETCH(QString, action);

    const EndpointTable table = EndpointTable::fromText(EndpointTable::builtInText());
    // The kind travels through the data table as an int, because the column is declared as int,
    // and is cast back to ServiceKind here.
    auto found = resolveService(table, ServiceKind(kind), QStringLiteral("AN"),
                                production ? Environment::Production : Environment::Homologation, paths::schemaDir());
    QVERIFY2(found.ok(), qPrintable(found.ok() ? QString() : found.error().message));
    QCOMPARE(found->url, url);
    QCOMPARE(found->version, version);
    QCOMPARE(found->soapAction, action);
}

// In the service section, SoapAction and WSDL name other sections. Those sections are searched
// with the same "service_version" key to get the action and the namespace. Key matching ignores
// case: the BA section spells "Nfe", the action section spells "NFe", and both match.
void TestEndpointTable::bahiaTakesItsActionFromItsSection()
{
    const EndpointTable table = EndpointTable::fromText(
        "[NFe_BA_P]\nNfeConsultaProtocolo_4.00=https://ba.example/ws\nSoapAction=SOAP_V4_BA\nWSDL=WSDL_X\n"
        "[SOAP_V4_BA]\nNFeConsultaProtocolo_4.00=urn:ba-action\n"
        "[WSDL_X]\nNFeConsultaProtocolo_4.00=urn:ba-ns\n");
    // lookup takes the service name, the model, the state and the environment; here they give the
    // section NFe_BA_P.
    auto found = table.lookup(QStringLiteral("NfeConsultaProtocolo"), QStringLiteral("NFe"), QStringLiteral("BA"), Environment::Production);
    QVERIFY(found.ok());
    QCOMPARE(found->soapAction, QStringLiteral("urn:ba-action"));
    QCOMPARE(found->nameSpace, QStringLiteral("urn:ba-ns"));

    // Through a redirect, the keys of the section where the URL was found count, not the first one's.
    const EndpointTable redirected = EndpointTable::fromText(
        "[NFe_XX_P]\nUsar=NFe_YY_P\nSoapAction=SOAP_A\n[NFe_YY_P]\nNfeConsultaProtocolo_4.00=https://yy.example/\n"
        "[SOAP_A]\nNfeConsultaProtocolo_4.00=urn:a\n");
    // XX carries a SoapAction but no URL, so the lookup follows Usar to YY. YY has no SoapAction,
    // so the action is empty rather than "urn:a".
    found = redirected.lookup(QStringLiteral("NfeConsultaProtocolo"), QStringLiteral("NFe"), QStringLiteral("XX"), Environment::Production);
    QVERIFY(found.ok());
    QVERIFY(found->soapAction.isEmpty());
}

// Each row gives a table text and the exact error text expected for a production status query for
// SC.
void TestEndpointTable::tableFaults_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("message");

    // The loop SC to SVRS to SC is reported under the name of the first section.
    QTest::newRow("circular") << QByteArray("[NFe_SC_P]\nUsar=NFe_SVRS_P\n[NFe_SVRS_P]\nUsar=NFe_SC_P\n")
                              << QStringLiteral("Redirecionamento circular detectado: Sessão \"NFe_SC_P\" no arquivo \"ACBrNFeServicos\"");
    // In "self", the reported name is spelled as in the Usar value. Section names match without
    // regard to case, so "nfe_sc_p" is the same section as NFe_SC_P.
    QTest::newRow("self") << QByteArray("[NFe_SC_P]\nUsar=nfe_sc_p\n")
                          << QStringLiteral("Redirecionamento circular detectado: Sessão \"nfe_sc_p\" no arquivo \"ACBrNFeServicos\"");
    // The table has only SP, so the requested SC section itself is missing.
    QTest::newRow("missing section") << QByteArray("[NFe_SP_P]\nNfeConsultaProtocolo_4.00=https://sp.example/\n")
                                     << QStringLiteral("Sessão \"NFe_SC_P\", não encontrada no arquivo \"ACBrNFeServicos\"");
    // The redirect target is absent, and the message names the target.
    QTest::newRow("missing target") << QByteArray("[NFe_SC_P]\nUsar=NFe_SVRS_P\n")
                                    << QStringLiteral("Sessão \"NFe_SVRS_P\", não encontrada no arquivo \"ACBrNFeServicos\"");
    // The section exists but holds only another service's key and no Usar, so nothing is left to
    // try.
    QTest::newRow("no url, no redirect")
        << QByteArray("[NFe_SC_P]\nNfeStatusServico_4.00=https://x.example/\n")
        << QStringLiteral("URL para o serviço \"NfeConsultaProtocolo\" não encontrada na sessão \"NFe_SC_P\" no arquivo \"ACBrNFeServicos\"");
}

// Every table fault, whatever its message, carries the code "retrieval.table".
void TestEndpointTable::tableFaults()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, message);
    const EndpointTable table = EndpointTable::fromText(ini);
    auto found = resolveService(table, ServiceKind::StatusQuery, QStringLiteral("SC"), Environment::Production, paths::schemaDir());
    QVERIFY(!found.ok());
    QCOMPARE(found.error().message, message);
    QCOMPARE(found.error().code, QStringLiteral("retrieval.table"));
}

// Of the two versioned keys, 1.01 is chosen over 0.50. The 0.50 key is spelled in lower case, so
// it matches the service name yet still loses to the higher version.
void TestEndpointTable::lowerVersionAnswersHigherRequest()
{
    const EndpointTable table = EndpointTable::fromText(
        "[NFe_AN_P]\nNFeDistribuicaoDFe_1.01=https://an.example/dist\nnfedistribuicaodfe_0.50=https://old.example/\n");
    auto found = table.lookup(QStringLiteral("NFeDistribuicaoDFe"), QStringLiteral("NFe"), QStringLiteral("AN"), Environment::Production);
    QVERIFY(found.ok());
    QCOMPARE(found->url, QStringLiteral("https://an.example/dist"));
    QCOMPARE(found->version, QStringLiteral("1.01"));
    // Resolving through the real schema folder leaves distribution at 1.01.
    auto endpoint = resolveService(table, ServiceKind::Distribution, QStringLiteral("AN"), Environment::Production, paths::schemaDir());
    QVERIFY(endpoint.ok());
    QCOMPARE(endpoint->version, QStringLiteral("1.01"));
    // A key spelled with one decimal still reads as its version.
    const EndpointTable cadastro = EndpointTable::fromText("[NFe_ES_P]\nNfeConsultaCadastro_2.0=https://es.example/\n");
    found = cadastro.lookup(QStringLiteral("NfeConsultaCadastro"), QStringLiteral("NFe"), QStringLiteral("ES"), Environment::Production);
    QVERIFY(found.ok());
    // The key's "2.0" is reported with two decimals, as "2.00".
    QCOMPARE(found->version, QStringLiteral("2.00"));
}

// A key above the requested version, 5.00 here, is never used. The bare key wins and reports the
// requested version, 4.00, as the second lookup's 3.10 and this 4.00 show.
void TestEndpointTable::higherVersionOnlyFallsBackToBareKeyThenRedirect()
{
    const EndpointTable bare = EndpointTable::fromText(
        "[NFe_XX_P]\nNfeConsultaProtocolo_5.00=https://future.example/\nNfeConsultaProtocolo=https://bare.example/\n");
    auto found = bare.lookup(QStringLiteral("NfeConsultaProtocolo"), QStringLiteral("NFe"), QStringLiteral("XX"), Environment::Production);
    QVERIFY(found.ok());
    QCOMPARE(found->url, QStringLiteral("https://bare.example/"));
    QCOMPARE(found->version, QStringLiteral("4.00"));

    // Without a bare key, Usar is followed. In YY, the lower 3.10 key is accepted, and the section
    // reported is YY, where the URL was found.
    const EndpointTable redirect = EndpointTable::fromText(
        "[NFe_XX_P]\nNfeConsultaProtocolo_5.00=https://future.example/\nUsar=NFe_YY_P\n"
        "[NFe_YY_P]\nNfeConsultaProtocolo_3.10=https://yy.example/\n");
    found = redirect.lookup(QStringLiteral("NfeConsultaProtocolo"), QStringLiteral("NFe"), QStringLiteral("XX"), Environment::Production);
    QVERIFY(found.ok());
    QCOMPARE(found->url, QStringLiteral("https://yy.example/"));
    QCOMPARE(found->version, QStringLiteral("3.10"));
    QCOMPARE(found->section, QStringLiteral("NFe_YY_P"));
}

// schemaVersion picks the highest file version not above the table's version. With 1.00, 3.00 and
// 9.00 present and 4.00 asked, 9.00 is too high and 3.00 beats 1.00.
void TestEndpointTable::eventVersionFollowsSchemaFolder()
{
    QTemporaryDir dir;
    // Only file names matter to schemaVersion, so each file is just created, with nothing written
    // to it.
    auto touch = [&](const char *name) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        QVERIFY(f.open(QIODevice::WriteOnly));
    };
    touch("envEvento_v1.00.xsd");
    touch("envEvento_v3.00.xsd");
    touch("envEvento_v9.00.xsd");
    touch("consSitNFe_v4.00.xsd");
    QCOMPARE(*schemaVersion(dir.path(), QStringLiteral("envEvento"), QStringLiteral("4.00")), QStringLiteral("3.00"));
    // An exact match, consSitNFe_v4.00.xsd, keeps 4.00.
    QCOMPARE(*schemaVersion(dir.path(), QStringLiteral("consSitNFe"), QStringLiteral("4.00")), QStringLiteral("4.00"));
    // No file of that schema at all: the table's version stays.
    QCOMPARE(*schemaVersion(dir.path(), QStringLiteral("distDFeInt"), QStringLiteral("1.01")), QStringLiteral("1.01"));
}

// A folder with no schema files stops resolution with the code "retrieval.schema". The message
// ends with "\r\n" followed by the folder path.
void TestEndpointTable::emptySchemaFolderStops()
{
    QTemporaryDir dir;
    const EndpointTable table = EndpointTable::fromText(EndpointTable::builtInText());
    auto found = resolveService(table, ServiceKind::Distribution, QStringLiteral("AN"), Environment::Production, dir.path());
    QVERIFY(!found.ok());
    QCOMPARE(found.error().code, QStringLiteral("retrieval.schema"));
    QCOMPARE(found.error().message, QStringLiteral("Nenhum arquivo de Schema encontrado na pasta: \r\n") + dir.path());
}

void TestEndpointTable::fileInDataFolderReplacesBuiltIn()
{
    // TestEnv supplies the data folder that EndpointTable::reload reads from.
    test::TestEnv env;
    EndpointTable::reload();
    // Before any file is written, the shared table is the built-in one, which has an SP section.
    QVERIFY(EndpointTable::shared().document().hasSection(QStringLiteral("NFe_SP_P")));

    QFile file(QDir(env.dataDir()).filePath(QStringLiteral("ACBrNFeServicos.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The leading ';' line is a comment; the file defines only the AN production section.
    file.write("; local table\n[NFe_AN_P]\nNFeDistribuicaoDFe_1.01=https://127.0.0.1:1/dist\n");
    file.close();
    // Read once: the file is seen only after a reload (a new run of the program).
    QVERIFY(EndpointTable::shared().document().hasSection(QStringLiteral("NFe_SP_P")));
    // After the reload, the file replaces the built-in table entirely rather than being merged
    // with it, so SP disappears.
    EndpointTable::reload();
    const EndpointTable &table = EndpointTable::shared();
    QVERIFY(!table.document().hasSection(QStringLiteral("NFe_SP_P")));
    auto found = table.lookup(QStringLiteral("NFeDistribuicaoDFe"), QStringLiteral("NFe"), QStringLiteral("AN"), Environment::Production);
    QVERIFY(found.ok());
    QCOMPARE(found->url, QStringLiteral("https://127.0.0.1:1/dist"));
    EndpointTable::reload();
}

// The rows differ in the first two digits and in the two digits after the 14-digit block. 42 gives
// SC and 35 gives SP; 55 gives NFe and 65 gives NFCe. 99 as a state, 57 as a model, and a
// 22-character key must all fail.
void TestEndpointTable::keyGivesStateAndModel_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("uf");
    QTest::addColumn<QString>("model");
    QTest::newRow("SC NF-e") << QStringLiteral("42240111222333000181550010000012341000012345") << "SC" << "NFe";
    QTest::newRow("SP NFC-e") << QStringLiteral("35240111222333000181650010000012341000012345") << "SP" << "NFCe";
    QTest::newRow("unknown state") << QStringLiteral("99240111222333000181550010000012341000012345") << "" << "";
    QTest::newRow("model 57") << QStringLiteral("35240111222333000181570010000012341000012345") << "" << "";
    QTest::newRow("short") << QStringLiteral("3524011122233300018155") << "" << "";
}

void TestEndpointTable::keyGivesStateAndModel()
{
    QFETCH(QString, key);
    QFETCH(QString, uf);
    QFETCH(QString, model);
    auto found = authoriserOfKey(key);
    // Rows that expect failure carry empty strings, so success is expected exactly when uf is
    // non-empty.
    QCOMPARE(found.ok(), !uf.isEmpty());
    if (found.ok()) {
        QCOMPARE(found->uf, uf);
        QCOMPARE(found->model, model);
    }
}

void TestEndpointTable::parserRules()
{
    // The text holds a byte-order mark, spaces inside the brackets, a CRLF line end, trailing
    // blanks in a value, and a commented Usar. It also holds a duplicate key in other case, a
    // key-less line, a line without '=', an unclosed "[Other", and the same section reopened in
    // lower case.
    const IniDocument doc = IniDocument::parse(
        "\xEF\xBB\xBF; comment\n[ NFe_SP_P ]\r\n  NfeStatusServico_4.00 = https://a \r\n;Usar=NFe_X\n"
        "NFESTATUSSERVICO_4.00=https://second\n=novalue\nbroken line\n[Other\n[nfe_sp_p]\nUsar=NFe_Y\n");
    // The first value wins over the later upper-case duplicate, and the trailing blank is trimmed.
    QCOMPARE(doc.value(QStringLiteral("nfe_sp_p"), QStringLiteral("nfestatusservico_4.00")), QStringLiteral("https://a"));
    // The commented Usar is skipped; the Usar in the reopened "[nfe_sp_p]" lands in the first
    // section.
    QCOMPARE(doc.value(QStringLiteral("NFe_SP_P"), QStringLiteral("Usar")), QStringLiteral("NFe_Y"));
    // Only one section survives, under its first spelling: "[Other" has no closing bracket, and
    // the reopened header merges into NFe_SP_P.
    QCOMPARE(doc.sections(), QStringList{QStringLiteral("NFe_SP_P")});
    // The built-in table: every state has both environments, and nothing but https addresses.
    const IniDocument builtIn = IniDocument::parse(EndpointTable::builtInText());
    // All 27 states, each needing both a production (_P) and a homologation (_H) section.
    for (const char *uf : {"AC", "AL", "AM", "AP", "BA", "CE", "DF", "ES", "GO", "MA", "MG", "MS", "MT", "PA", "PB", "PE", "PI",
                           "PR", "RJ", "RN", "RO", "RR", "RS", "SC", "SE", "SP", "TO"}) {
        QVERIFY(builtIn.hasSection(QStringLiteral("NFe_%1_P").arg(QLatin1String(uf))));
        QVERIFY(builtIn.hasSection(QStringLiteral("NFe_%1_H").arg(QLatin1String(uf))));
    }
    for (const QString &section : builtIn.sections()) {
        for (const auto &[key, value] : builtIn.entries(section)) {
            // Only NFe_ sections are checked. Usar and SoapAction are skipped because their values
            // are section names, not addresses.
            if (section.startsWith(QLatin1String("NFe_")) && key != QLatin1String("Usar") && key != QLatin1String("SoapAction"))
                QVERIFY2(value.startsWith(QLatin1String("https://")), qPrintable(section + QLatin1Char('/') + key));
        }
    }
}

// The table has every section of the format, but the consumer-invoice (model 65) ones carry no address:
// asking for one says so instead of sending anywhere.
void TestEndpointTable::consumerInvoiceSectionsCarryNoAddress()
{
    // Counting "\n[" counts only section headers that follow a newline; a header on the very first
    // line would not be counted.
    const QByteArray text = EndpointTable::builtInText();
    QCOMPARE(text.count("\n["), 127);
    const EndpointTable table = EndpointTable::fromText(text);
    // The extra argument selects the NFCe sections. The calls above that omit it resolve NFe_
    // sections.
    auto found = resolveService(table, ServiceKind::StatusQuery, QStringLiteral("SP"), Environment::Production, paths::schemaDir(),
                                QStringLiteral("NFCe"));
    QVERIFY(!found.ok());
    QVERIFY2(found.error().message.startsWith(QStringLiteral("URL para o serviço ")), qPrintable(found.error().message));
}

QTEST_GUILESS_MAIN(TestEndpointTable)
#include "tst_endpointtable.moc"
