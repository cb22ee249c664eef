/*
 * Holds the fixed names of the three services and turns an endpoint table entry into a
 * ServiceEndpoint. serviceDescription supplies the table key, WSDL name, method and schema name.
 * resolveService looks the key up, fills defaults for an empty namespace or action, and asks
 * schemaVersion for the message version. The file also maps IBGE state codes to abbreviations and
 * back through one table, reads an access key's state and model, and reads the environment from
 * Settings.
 */
#include "retrieval/services.h"

#include "common/settings.h"
#include "common/xmlstorepath.h"
#include "retrieval/schemaversion.h"

#include <array>

namespace kesta::retrieval {

namespace {

// StatusQuery, and any value outside the enum, fall through to the status query description after
// the switch.
ServiceDescription describe(ServiceKind kind)
{
    switch (kind) {
    case ServiceKind::Distribution:
        return {kind, QStringLiteral("NFeDistribuicaoDFe"), QStringLiteral("NFeDistribuicaoDFe"),
                QStringLiteral("NFeDistribuicaoDFe"), QStringLiteral("nfeDistDFeInteresse"),
                QStringLiteral("nfeDistDFeInteresse"), QStringLiteral("distDFeInt"),
                {QStringLiteral("nfeDistDFeInteresseResult"), QStringLiteral("nfeResultMsg")},
                QStringLiteral("con-dist-dfe"), QStringLiteral("dist-dfe")};
    case ServiceKind::Event:
        return {kind, QStringLiteral("NFeRecepcaoEvento"), QStringLiteral("RecepcaoEvento"),
                QStringLiteral("NFeRecepcaoEvento4"), QStringLiteral("nfeRecepcaoEvento"), QStringLiteral("nfeDadosMsg"),
                QStringLiteral("envEvento"),
                {QStringLiteral("nfeRecepcaoEventoResult"), QStringLiteral("nfeRecepcaoEventoNFResult"),
                 QStringLiteral("nfeResultMsg")},
                QStringLiteral("ped-eve"), QStringLiteral("eve")};
    case ServiceKind::StatusQuery:
        break;
    }
    return {ServiceKind::StatusQuery, QStringLiteral("NFeConsulta"), QStringLiteral("NfeConsultaProtocolo"),
            QStringLiteral("NFeConsultaProtocolo4"), QStringLiteral("nfeConsultaNF"), QStringLiteral("nfeDadosMsg"),
            QStringLiteral("consSitNFe"),
            {QStringLiteral("NfeConsultaNF2Result"), QStringLiteral("NfeConsultaNFResult"), QStringLiteral("nfeResultMsg")},
            QStringLiteral("ped-sit"), QStringLiteral("sit")};
}

struct UfCode
{
    int code;
    const char *uf;
};

// Searched linearly by both lookups; each code and each abbreviation appears once.
constexpr std::array<UfCode, 27> kUfCodes = {{
    {11, "RO"}, {12, "AC"}, {13, "AM"}, {14, "RR"}, {15, "PA"}, {16, "AP"}, {17, "TO"}, {21, "MA"}, {22, "PI"},
    {23, "CE"}, {24, "RN"}, {25, "PB"}, {26, "PE"}, {27, "AL"}, {28, "SE"}, {29, "BA"}, {31, "MG"}, {32, "ES"},
    {33, "RJ"}, {35, "SP"}, {41, "PR"}, {42, "SC"}, {43, "RS"}, {50, "MS"}, {51, "MT"}, {52, "GO"}, {53, "DF"},
}};

} // namespace

const ServiceDescription &serviceDescription(ServiceKind kind)
{
    // Function-local statics: each description is built once, on the first call, and the same
    // reference is handed out afterwards.
    static const ServiceDescription distribution = describe(ServiceKind::Distribution);
    static const ServiceDescription event = describe(ServiceKind::Event);
    static const ServiceDescription status = describe(ServiceKind::StatusQuery);
    switch (kind) {
    case ServiceKind::Distribution:
        return distribution;
    case ServiceKind::Event:
        return event;
    case ServiceKind::StatusQuery:
        break;
    }
    return status;
}

Result<ServiceEndpoint> resolveService(const EndpointTable &table, ServiceKind kind, const QString &authoriser,
                                       Environment environment, const QString &schemaFolder, const QString &model)
{
    const ServiceDescription &service = serviceDescription(kind);
    // A lookup failure is returned as it stands, before any default is filled.
    auto found = table.lookup(service.tableKey, model, authoriser, environment);
    if (!found)
        return found.error();

    ServiceEndpoint endpoint;
    endpoint.url = found->url;
    endpoint.section = found->section;
    // For the event service with no namespace in the table this gives kNfeNamespace +
    // "/wsdl/NFeRecepcaoEvento4", and the default action is that namespace + "/nfeRecepcaoEvento".
    const QString defaultNamespace = QLatin1String(kNfeNamespace) + QStringLiteral("/wsdl/") + service.wsdlName;
    endpoint.nameSpace = found->nameSpace.isEmpty() ? defaultNamespace : found->nameSpace;
    endpoint.soapAction = found->soapAction.isEmpty() ? endpoint.nameSpace + QLatin1Char('/') + service.method
                                                      : found->soapAction;

    // The schema folder is consulted before the empty-field checks, so an empty schema folder is
    // reported ahead of a missing URL.
    auto version = schemaVersion(schemaFolder, service.schemaName, found->version);
    if (!version)
        return version.error();
    endpoint.version = *version;

    if (endpoint.url.isEmpty())
        return makeError(QStringLiteral("retrieval.endpoint"), QStringLiteral("URL não definida para: ") + service.objectName);
    if (endpoint.nameSpace.isEmpty())
        return makeError(QStringLiteral("retrieval.endpoint"), QStringLiteral("Servico não definido para: ") + service.objectName);
    if (endpoint.soapAction.isEmpty())
        return makeError(QStringLiteral("retrieval.endpoint"), QStringLiteral("SoapAction não definido para: ") + service.objectName);
    return endpoint;
}

QString ufFromIbgeCode(int code)
{
    for (const UfCode &c : kUfCodes) {
        if (c.code == code)
            return QString::fromLatin1(c.uf);
    }
    return {};
}

int ibgeCodeFromUf(const QString &uf)
{
    for (const UfCode &c : kUfCodes) {
        // The comparison ignores case, so "sp" also gives 35.
        if (uf.compare(QLatin1String(c.uf), Qt::CaseInsensitive) == 0)
            return c.code;
    }
    return 0;
}

Result<KeyAuthoriser> authoriserOfKey(const QString &accessKey)
{
    const QString key = accessKey.trimmed();
    if (!xmlstore::isAccessKey(key))
        return makeError(QStringLiteral("retrieval.key"), QStringLiteral("Chave de acesso inválida: ") + key);
    // A key beginning "35" gives "SP"; an unknown state code gives an empty uf and fails below.
    const QString uf = ufFromIbgeCode(key.left(2).toInt());
    // Characters 21 and 22 (index 20) hold the model: "55" selects the "NFe" section, "65" selects
    // "NFCe", and anything else fails.
    const QString modelDigits = key.mid(20, 2);
    const QString model = modelDigits == QLatin1String("55") ? QStringLiteral("NFe")
        : modelDigits == QLatin1String("65")                 ? QStringLiteral("NFCe")
                                                             : QString();
    if (uf.isEmpty() || model.isEmpty())
        return makeError(QStringLiteral("retrieval.key"), QStringLiteral("Chave de acesso inválida: ") + key);
    return KeyAuthoriser{uf, model};
}

Environment configuredEnvironment()
{
    // A true homologation() selects Homologation; anything else selects Production.
    return Settings::instance().homologation() ? Environment::Homologation : Environment::Production;
}

} // namespace kesta::retrieval
