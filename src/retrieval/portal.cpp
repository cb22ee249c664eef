/*
 * Locates the tax portal's full query from settings and classifies addresses for the embedded
 * browser. fromSettings fills a PortalAddress, from which queryPage and printablePage build https
 * addresses. recognisePortalPage and portalNavigation both first test an address against that host
 * with samePortal, then look at the path, query or scheme.
 */
#include "retrieval/portal.h"

#include "common/settings.h"

#include <QUrlQuery>

namespace kesta::retrieval {

namespace {

QString hostAndPort(const QUrl &url)
{
    QString h = url.host().toLower();
    if (url.port() != -1 && url.port() != 443)
        h += QLatin1Char(':') + QString::number(url.port());
    return h;
}

// A configured host ending in ":443" is cut to match hostAndPort's form.
QString normalisedHost(const QString &configured)
{
    QString h = configured.trimmed().toLower();
    if (h.endsWith(QStringLiteral(":443")))
        h.chop(4);
    return h;
}

// Any user info in the address makes it a different portal even with the same host.
bool samePortal(const QUrl &url, const PortalAddress &a)
{
    return url.scheme() == u"https" && url.userInfo().isEmpty() && hostAndPort(url) == normalisedHost(a.host);
}

} // namespace

PortalAddress PortalAddress::fromSettings()
{
    const Settings &s = Settings::instance();
    PortalAddress a;
    a.host = s.value(QStringLiteral("portal/host")).trimmed();
    a.tipoConteudo = s.value(QStringLiteral("portal/tipo_conteudo")).trimmed();
    // Hosts are separated by spaces; empty pieces from repeated spaces are dropped.
    a.challengeHosts = s.value(QStringLiteral("portal/challenge_hosts")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    a.trustedCertFile = s.value(QStringLiteral("portal/trusted_cert")).trimmed();
    return a;
}

QUrl PortalAddress::queryPage() const
{
    QUrl url(QStringLiteral("https://") + host + QStringLiteral("/portal/consultaRecaptcha.aspx"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("tipoConsulta"), QStringLiteral("completa"));
    // The content code is percent-encoded before it goes into the query; recognisePortalPage
    // decodes it again to compare.
    q.addQueryItem(QStringLiteral("tipoConteudo"), QString::fromLatin1(QUrl::toPercentEncoding(tipoConteudo)));
    url.setQuery(q);
    return url;
}

QUrl PortalAddress::printablePage() const
{
    return QUrl(QStringLiteral("https://") + host + QStringLiteral("/PORTAL/visualizacaoNFe/completa/impressao.aspx"));
}

PortalPage recognisePortalPage(const QUrl &url, const PortalAddress &a)
{
    if (!samePortal(url, a))
        return PortalPage::Other;
    // Paths are lowercased, so the page paths below are written in lower case.
    const QString path = url.path().toLower();
    const QUrlQuery q(url);
    const bool contentCode
        = QUrl::fromPercentEncoding(q.queryItemValue(QStringLiteral("tipoConteudo"), QUrl::FullyEncoded).toLatin1()) == a.tipoConteudo;
    if (path == u"/portal/consultarecaptcha.aspx")
        return contentCode && q.queryItemValue(QStringLiteral("tipoConsulta")) == u"completa" ? PortalPage::Query : PortalPage::Other;
    if (path == u"/portal/visualizacaonfe/completa/default.aspx")
        return PortalPage::FullView;
    if (path == u"/portal/visualizacaonfe/completa/impressao.aspx")
        return PortalPage::Printable;
    if (path == u"/portal/consultacompleta.aspx")
        return contentCode ? PortalPage::Result : PortalPage::Other;
    if (path == u"/portal/inexistente_completa.aspx")
        return PortalPage::NotFound;
    return PortalPage::Other;
}

PortalNavigation portalNavigation(const QUrl &url, bool mainFrame, const PortalAddress &a)
{
    if (samePortal(url, a))
        return PortalNavigation::Allow;
    const QString scheme = url.scheme();
    if (!mainFrame) {
        // A frame may be about:blank or an https page on a challenge host with no explicit port;
        // anything else in a frame is refused.
        if (scheme == u"about" && url.path() == u"blank")
            return PortalNavigation::Allow;
        if (scheme == u"https" && url.port() == -1 && a.challengeHosts.contains(url.host().toLower()))
            return PortalNavigation::Allow;
        return PortalNavigation::Refuse;
    }
    // A top-level http or https address with a host, off the portal, goes to the user's browser;
    // other schemes are refused.
    if ((scheme == u"https" || scheme == u"http") && !url.host().isEmpty())
        return PortalNavigation::OpenOutside;
    return PortalNavigation::Refuse;
}

} // namespace kesta::retrieval
