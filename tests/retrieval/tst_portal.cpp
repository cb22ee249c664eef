/*
 * Checks how URLs are classified against a PortalAddress, which holds a host, a content code and
 * the hosts allowed to serve challenge frames. queryPage and printablePage build URLs from an
 * address, and recognisePortalPage maps a URL back to a PortalPage value. portalNavigation decides
 * Allow, OpenOutside or Refuse for a URL, given whether it loads in the main frame. The
 * data-driven slots feed URL strings through QFETCH into these functions, all compared against the
 * single address built by official().
 */
#include "retrieval/portal.h"

#include <QTest>

using namespace kesta::retrieval;

// Registering both enums as metatypes lets them serve as QTest data columns and be read back with
// QFETCH.
Q_DECLARE_METATYPE(PortalPage)
Q_DECLARE_METATYPE(PortalNavigation)

namespace {

// Builds the address every test compares against; the content code is stored with its '+' and '='
// unescaped, so queryPage is checked for doing the percent-encoding itself.
PortalAddress official()
{
    PortalAddress a;
    a.host = QStringLiteral("www.nfe.fazenda.gov.br");
    a.tipoConteudo = QStringLiteral("7PhJ+gAVw2g=");
    // These hosts matter only for sub-frames: navigation_data expects them allowed over https
    // inside a frame, but opened outside when they are the top page.
    a.challengeHosts = { QStringLiteral("www.google.com"), QStringLiteral("www.gstatic.com") };
    return a;
}

} // namespace

class TestPortal : public QObject
{
    Q_OBJECT

private slots:
    void queryPage()
    {
        const QUrl url = official().queryPage();
        // In FullyEncoded form the content code's '+' and '=' become %2B and %3D, and the whole
        // string is compared, so the scheme, path and parameter order must match exactly.
        QCOMPARE(url.toString(QUrl::FullyEncoded),
                 QStringLiteral(
                     "https://www.nfe.fazenda.gov.br/portal/consultaRecaptcha.aspx?tipoConsulta=completa&tipoConteudo=7PhJ%2BgAVw2g%3D"));
        QCOMPARE(recognisePortalPage(url, official()), PortalPage::Query);
        PortalAddress local = official();
        // A host string carrying a port still works when the address itself names that port, so a
        // local test portal recognises its own query and printable pages.
        local.host = QStringLiteral("127.0.0.1:8443");
        QCOMPARE(recognisePortalPage(local.queryPage(), local), PortalPage::Query);
        QCOMPARE(recognisePortalPage(local.printablePage(), local), PortalPage::Printable);
    }

    void pages_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<PortalPage>("page");
        const QString base = QStringLiteral("https://www.nfe.fazenda.gov.br/");
        // The content code is compared after decoding: written plainly here, it still matches the
        // address whose code queryPage percent-encodes.
        QTest::newRow("query, content code written plainly")
            << base + "portal/consultaRecaptcha.aspx?tipoConsulta=completa&tipoConteudo=7PhJ+gAVw2g=" << PortalPage::Query;
        QTest::newRow("query, other content code")
            << base + "portal/consultaRecaptcha.aspx?tipoConsulta=completa&tipoConteudo=XbSeqxE8pl8=" << PortalPage::Other;
        // Only tipoConsulta=completa counts as the query page; the summary kind falls to Other.
        QTest::newRow("query, summary kind") << base + "portal/consultaRecaptcha.aspx?tipoConsulta=resumo&tipoConteudo=7PhJ%2BgAVw2g%3D"
                                             << PortalPage::Other;
        QTest::newRow("full view") << base + "portal/visualizacaoNFe/completa/Default.aspx" << PortalPage::FullView;
        // The path is matched without regard to letter case, so PORTAL still counts.
        QTest::newRow("printable, any letter case") << base + "PORTAL/visualizacaoNFe/completa/impressao.aspx" << PortalPage::Printable;
        QTest::newRow("result") << base + "portal/consultaCompleta.aspx?tipoConteudo=7PhJ%2BgAVw2g%3D" << PortalPage::Result;
        // The result page is recognised only when it carries the address's content code.
        QTest::newRow("result without the code") << base + "portal/consultaCompleta.aspx" << PortalPage::Other;
        QTest::newRow("not found") << base + "portal/inexistente_completa.aspx" << PortalPage::NotFound;
        // Scheme, host, port and user info must all match the address exactly; any difference
        // gives Other, even on the not-found path.
        QTest::newRow("plain http") << "http://www.nfe.fazenda.gov.br/portal/inexistente_completa.aspx" << PortalPage::Other;
        QTest::newRow("another host") << "https://www.nfe.fazenda.gov.br.example.com/portal/inexistente_completa.aspx" << PortalPage::Other;
        QTest::newRow("another port") << "https://www.nfe.fazenda.gov.br:8443/portal/inexistente_completa.aspx" << PortalPage::Other;
        QTest::newRow("user info") << "https://x@www.nfe.fazenda.gov.br/portal/inexistente_completa.aspx" << PortalPage::Other;
    }

    void pages()
    {
        QFETCH(QString, url);
        QFETCH(PortalPage, page);
        QCOMPARE(recognisePortalPage(QUrl(url), official()), page);
    }

    void navigation_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("mainFrame");
        QTest::addColumn<PortalNavigation>("expected");
        // Main-frame pages are allowed only on the portal host over https, other web URLs open
        // outside, and file, data and javascript URLs are refused whatever the frame.
        QTest::newRow("portal page") << "https://www.nfe.fazenda.gov.br/portal/principal.aspx" << true << PortalNavigation::Allow;
        QTest::newRow("portal over http") << "http://www.nfe.fazenda.gov.br/portal/principal.aspx" << true << PortalNavigation::OpenOutside;
        QTest::newRow("elsewhere") << "https://example.com/" << true << PortalNavigation::OpenOutside;
        QTest::newRow("file") << "file:///etc/passwd" << true << PortalNavigation::Refuse;
        QTest::newRow("data") << "data:text/html,<b>x</b>" << true << PortalNavigation::Refuse;
        QTest::newRow("javascript") << "javascript:alert(1)" << true << PortalNavigation::Refuse;
        // A sub-frame is allowed only from a challenge host over https or as about:blank; any
        // other frame URL is refused rather than opened outside.
        QTest::newRow("challenge frame") << "https://www.google.com/recaptcha/api2/anchor" << false << PortalNavigation::Allow;
        QTest::newRow("challenge host as top page") << "https://www.google.com/" << true << PortalNavigation::OpenOutside;
        QTest::newRow("challenge frame over http") << "http://www.google.com/recaptcha/api2/anchor" << false << PortalNavigation::Refuse;
        QTest::newRow("unknown frame") << "https://ads.example.com/" << false << PortalNavigation::Refuse;
        QTest::newRow("blank frame") << "about:blank" << false << PortalNavigation::Allow;
    }

    void navigation()
    {
        QFETCH(QString, url);
        QFETCH(bool, mainFrame);
        QFETCH(PortalNavigation, expected);
        QCOMPARE(portalNavigation(QUrl(url), mainFrame, official()), expected);
    }
};

QTEST_GUILESS_MAIN(TestPortal)
#include "tst_portal.moc"
