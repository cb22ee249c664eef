// Feeds arbitrary text to the endpoint table reader and runs lookups over what it made of it: the
// section names it found, every state and the national environment, for the three services.
#include "retrieval/endpointtable.h"

#include <QByteArray>
#include <QStringList>

#include <cstddef>
#include <cstdint>

using namespace kesta::retrieval;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 256 * 1024)
        return 0;
    const EndpointTable table = EndpointTable::fromText(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    static const QStringList services = {QStringLiteral("NFeDistribuicaoDFe"), QStringLiteral("RecepcaoEvento"),
                                         QStringLiteral("NfeConsultaProtocolo")};
    QStringList authorisers = {QStringLiteral("AN"), QStringLiteral("SP"), QStringLiteral("SC"), QStringLiteral("SVRS")};
    // Sections of the form Model_Authoriser_Env make their own lookups.
    for (const QString &section : table.document().sections()) {
        const QStringList parts = section.split(QLatin1Char('_'));
        if (parts.size() == 3)
            authorisers.append(parts.at(1));
        if (authorisers.size() > 12)
            break;
    }
    for (const QString &service : services) {
        for (const QString &a : std::as_const(authorisers)) {
            for (Environment env : {Environment::Production, Environment::Homologation}) {
                auto found = table.lookup(service, QStringLiteral("NFe"), a, env);
                if (found.ok() && found->url.isEmpty())
                    __builtin_trap(); // a lookup never succeeds without a URL
            }
        }
    }
    (void)normalizeVersion(QString::fromUtf8(reinterpret_cast<const char *>(data), int(qMin<size_t>(size, 16))));
    return 0;
}
