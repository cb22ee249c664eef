#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// The tax authority portal's public full query, as the portal window reaches it: where it is (the
// settings portal/host and portal/tipo_conteudo, https only), which of its pages an address is, and
// where the embedded browser may go.
namespace kesta::retrieval {

struct PortalAddress
{
    QString host; // "www.nfe.fazenda.gov.br", or "127.0.0.1:PORT" for a stand-in
    QString tipoConteudo; // the portal's content code of the full query
    QStringList challengeHosts;
    QString trustedCertFile; // PEM certificates accepted for the host besides the system's

    static PortalAddress fromSettings();

    // https://HOST/portal/consultaRecaptcha.aspx?tipoConsulta=completa&tipoConteudo=CODE: the query
    // form, in the window and in the user's own browser ("Fazer o Download do XML no site da SEFAZ").
    QUrl queryPage() const;
    // https://HOST/PORTAL/visualizacaoNFe/completa/impressao.aspx
    QUrl printablePage() const;
};

enum class PortalPage {
    Other,
    Query, // portal/consultaRecaptcha.aspx with tipoConsulta=completa and tipoConteudo
    FullView, // portal/visualizacaoNFe/completa/Default.aspx
    Printable, // PORTAL/visualizacaoNFe/completa/impressao.aspx
    Result, // portal/consultaCompleta.aspx with tipoConteudo: the page the converter reads
    NotFound, // portal/inexistente_completa.aspx
};

// Which page an address is: https, the portal's host (and port), the path (letter case aside) and,
// where the page has them, its query keys with the configured content code.
PortalPage recognisePortalPage(const QUrl &url, const PortalAddress &address);

enum class PortalNavigation {
    Allow, // stays in the embedded browser
    OpenOutside, // an https/http page elsewhere: the user's own browser opens it
    Refuse, // anything else (file:, data:, javascript:, a frame of an unknown host, ...)
};

// The embedded browser goes only to https pages of the portal's host; a frame may also come from the
// image challenge's hosts over https. Other top-level web addresses open outside.
PortalNavigation portalNavigation(const QUrl &url, bool mainFrame, const PortalAddress &address);

} // namespace kesta::retrieval
