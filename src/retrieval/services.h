#pragma once

#include "common/result.h"
#include "retrieval/endpointtable.h"

#include <QString>
#include <QStringList>

namespace kesta::retrieval {

// The target namespace of the NF-e schemas; service namespaces are this + "/wsdl/" + service.
inline constexpr char kNfeNamespace[] = "http://www.portalfiscal.inf.br/nfe";

enum class ServiceKind { Distribution, Event, StatusQuery };

// What is fixed about each of the services the program talks to.
struct ServiceDescription
{
    ServiceKind kind;
    QString objectName;        // used in log lines and "... não definido para: " texts
    QString tableKey;          // key name in the endpoint table: "NFeDistribuicaoDFe"
    QString wsdlName;          // "NFeDistribuicaoDFe" -> namespace kNfeNamespace/wsdl/NFeDistribuicaoDFe
    QString method;            // default SOAP action = namespace + "/" + method
    QString bodyElement;       // "nfeDistDFeInteresse", "nfeDadosMsg"
    QString schemaName;        // "distDFeInt": schema file prefix that sets the message version
    QStringList resultElements; // looked for in this order in the answer
    QString requestTag;        // request copy in Docs: <prefix>-<requestTag>.xml
    QString responseTag;       // answer copy in Docs: <prefix>-<responseTag>.xml
};

const ServiceDescription &serviceDescription(ServiceKind kind);

// Everything needed to send one message of a service.
struct ServiceEndpoint
{
    QString url;
    QString nameSpace;
    QString soapAction;
    QString version;      // the version to write into the message ("1.01", "1.00", "4.00")
    QString section;      // the table section the URL came from
};

// Steps 1 to 6 of the lookup for a service: the table (following redirects), the default namespace
// and action when the table names none, and the version from the schema folder.
// The authoriser is "AN" for the distribution and the events, the key's state for the status query.
// Errors: "retrieval.table" (table faults), "retrieval.schema" (empty schema folder) - both are
// raised whatever the error policy says - and "retrieval.endpoint" for an empty URL/namespace/action.
Result<ServiceEndpoint> resolveService(const EndpointTable &table, ServiceKind kind, const QString &authoriser,
                                       Environment environment, const QString &schemaFolder,
                                       const QString &model = QStringLiteral("NFe"));

// The state abbreviation of an IBGE state code (35 -> "SP"); empty when unknown.
QString ufFromIbgeCode(int code);
// The IBGE state code of a state abbreviation ("SP" -> 35); 0 when unknown.
int ibgeCodeFromUf(const QString &uf);

// Where the status query of an access key goes: its state (digits 1-2) and model section
// (digits 21-22: 55 "NFe", 65 "NFCe"). Fails for a key that does not say either.
struct KeyAuthoriser
{
    QString uf;
    QString model;
};
Result<KeyAuthoriser> authoriserOfKey(const QString &accessKey);

// The environment the settings select (nfe/environment: "producao" or "homologacao").
Environment configuredEnvironment();

} // namespace kesta::retrieval
