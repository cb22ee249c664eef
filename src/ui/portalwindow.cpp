/*
 * Builds the portal download window TfrmDownloadXMLNFE and the embedded browser it drives. The
 * window loads the configured query page in a PortalPageView. retrieval::portalNavigation limits
 * its navigation, and portalCertificateAccepted decides its certificate errors. pageLoaded sorts
 * each loaded page by kind: the query page fetches the challenge image and may fill and submit the
 * key, a result page's body is read, and convert writes the XML file through
 * documents::convertPortalPage. In mode 1, set by BaixaXmlPeloPortal, the window accepts on a
 * written file and rejects on a failed conversion, a missing note or a crashed renderer. One
 * hidden window can be built ahead (preparePortalWindow) and is taken once by the next
 * BaixaXmlPeloPortal, which then prepares the following one.
 */
#include "ui/portalwindow.h"

#include "common/paths.h"
#include "documents/portalpage.h"
#include "retrieval/accesskey.h"
#include "ui/messagebox.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSslCertificate>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <unistd.h>

namespace kesta::ui {

namespace {

using retrieval::PortalAddress;
using retrieval::PortalNavigation;
using retrieval::PortalPage;

// One profile for the process, kept in the data folder, shared by every portal window.
QWebEngineProfile *portalProfile()
{
    // A QPointer, so a profile destroyed with the application object is built again on the next
    // call instead of being used after deletion.
    static QPointer<QWebEngineProfile> profile;
    if (!profile) {
        profile = new QWebEngineProfile(QStringLiteral("portal"), QCoreApplication::instance());
        const QString root = QDir(paths::dataDir()).filePath(QStringLiteral("navegador"));
        QDir().mkpath(root);
        // The browser folder is limited to the owner before the profile stores anything under it.
        QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        profile->setPersistentStoragePath(QDir(root).filePath(QStringLiteral("perfil")));
        profile->setCachePath(QDir(root).filePath(QStringLiteral("cache")));
        profile->setDownloadPath(root);
        profile->setSpellCheckEnabled(false);
        // Nothing is downloaded from the portal's pages.
        QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                         [](QWebEngineDownloadRequest *request) { request->cancel(); });
        // These settings hold for every page of the profile, the XML view included.
        QWebEngineSettings *s = profile->settings();
        s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
        s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
        s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
        s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
        s->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
    }
    return profile;
}

// The certificates of the configured file.
QList<QSslCertificate> trustedCertificates(const QString &file)
{
    // An empty file name gives no certificates, so every certificate override is refused.
    if (file.isEmpty())
        return {};
    return QSslCertificate::fromPath(file, QSsl::Pem);
}

// How long after the person's click or key a link may still open in the user's browser.
constexpr qint64 kUserGestureMs = 1500;

// The portal's page in the window: navigation kept to the portal, no new windows, and the configured
// server certificate accepted for the portal host. A web address elsewhere opens in the user's own
// browser only for a link the person clicked: a link's navigation soon after a click or a key in the
// browser. The type alone does not tell: a script setting location.href (or clicking a link itself)
// is reported as a link click too; a script's move elsewhere is refused.
class PortalPageView : public QWebEnginePage
{
public:
    PortalPageView(const PortalAddress &address, QObject *parent)
        : QWebEnginePage(portalProfile(), parent)
        , m_address(address)
    {
        // The signal passes a const reference, but accepting and rejecting are non-const calls.
        // Each error is decided at once, and whatever is not accepted is rejected.
        connect(this, &QWebEnginePage::certificateError, this, [this](const QWebEngineCertificateError &error) {
            auto &e = const_cast<QWebEngineCertificateError &>(error);
            if (portalCertificateAccepted(e.type(), e.certificateChain(), e.url(), m_address, QDateTime::currentDateTimeUtc()))
                e.acceptCertificate();
            else
                e.rejectCertificate();
        });
    }

    // The person pressed a mouse button or a key in the browser.
    void noteUserInput() { m_lastInput.start(); }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        // OpenOutside opens the address only for a link navigation within 1500 ms of the last
        // click or key. The invalidate makes one gesture open at most one address. Example: a
        // click at 0 ms and a link at 900 ms opens; a second link at 1200 ms is refused.
        switch (retrieval::portalNavigation(url, isMainFrame, m_address)) {
        case PortalNavigation::Allow:
            return true;
        case PortalNavigation::OpenOutside:
            if (type == NavigationTypeLinkClicked && m_lastInput.isValid() && m_lastInput.elapsed() <= kUserGestureMs) {
                m_lastInput.invalidate();
                QDesktopServices::openUrl(url);
            }
            return false;
        case PortalNavigation::Refuse:
            return false;
        }
        // Reached only for a value outside the switch, and treated as a refusal.
        return false;
    }
    // Returning no page refuses pop-ups and new tabs.
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }

private:
    PortalAddress m_address;
    QElapsedTimer m_lastInput;
};

// Tells the page of each click and key in its view (the view's input widget is a child made by the
// browser, replaced when its renderer is).
class UserInputWatch : public QObject
{
public:
    // Parented to the view, so it is deleted with the view. The filter goes on the view and its
    // current children, skipping itself.
    UserInputWatch(QWebEngineView *view, PortalPageView *page)
        : QObject(view)
        , m_page(page)
    {
        view->installEventFilter(this);
        for (QObject *child : view->children())
            if (child != this)
                child->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::ChildAdded:
            // A child added later, such as a replaced input widget, gets the filter too. The base
            // eventFilter returns false, so no event is swallowed.
            static_cast<QChildEvent *>(event)->child()->installEventFilter(this);
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::KeyPress:
            // Only Qt delivers these: a page's scripts cannot make them.
            m_page->noteUserInput();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    PortalPageView *m_page;
};

// "Dados XML": shows the file produced, as text; goes nowhere else and runs no script.
class XmlViewPage : public QWebEnginePage
{
public:
    // Scripts are off; m_own drops at every load's end, so only the load started by showText is
    // allowed through.
    explicit XmlViewPage(QObject *parent)
        : QWebEnginePage(portalProfile(), parent)
    {
        settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
        connect(this, &QWebEnginePage::loadFinished, this, [this] { m_own = false; });
    }
    void showText(const QByteArray &text)
    {
        m_own = true;
        setContent(text, QStringLiteral("text/plain;charset=UTF-8"));
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        // Only the data: main-frame load of showText passes; links in the shown text go nowhere.
        return m_own && isMainFrame && url.scheme() == u"data";
    }
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }

private:
    bool m_own = false;
};

// A one-element JSON array in compact form is ["…"], and the mid strips the brackets. Example:
// a'b"c becomes ["a'b\"c"], then "a'b\"c", a quoted, escaped script literal.
QString jsString(const QString &s)
{
    // A JSON string is a JavaScript string literal.
    QString quoted = QString::fromUtf8(QJsonDocument(QJsonArray { s }).toJson(QJsonDocument::Compact));
    return quoted.mid(1, quoted.size() - 2);
}

// The form field names and id that fillScript looks up on the portal page.
const char kKeyName[] = "ctl00$ContentPlaceHolder1$txtChaveAcessoCompleta";
const char kKeyId[] = "ctl00_ContentPlaceHolder1_txtChaveAcessoCompleta";
const char kChallengeName[] = "ctl00$ContentPlaceHolder1$txtCaptcha";
const char kSubmitName[] = "ctl00$ContentPlaceHolder1$btnConsultar";

// Builds a self-invoking script that fills the key (found by name, else by id), optionally the
// challenge, and optionally clicks the submit button. It returns false as soon as a needed element
// is missing and true otherwise.
QString fillScript(const QString &key, const QString *challenge, bool submit)
{
    return QStringLiteral("(function(){var k=document.getElementsByName('%1')[0]||document.getElementById('%2');"
                          "if(!k)return false;k.value=%3;")
               .arg(QLatin1String(kKeyName), QLatin1String(kKeyId), jsString(key))
        + (challenge ? QStringLiteral("var c=document.getElementsByName('%1')[0];if(!c)return false;c.value=%2;")
                           .arg(QLatin1String(kChallengeName), jsString(*challenge))
                     : QString())
        + (submit
               ? QStringLiteral("var b=document.getElementsByName('%1')[0];if(!b)return false;b.click();").arg(QLatin1String(kSubmitName))
               : QString())
        + QStringLiteral("return true;})()");
}

// Holds the window built ahead; being a QPointer, it turns null when that window is deleted
// elsewhere, for instance with its owner.
QPointer<TfrmDownloadXMLNFE> &prepared()
{
    static QPointer<TfrmDownloadXMLNFE> window;
    return window;
}

} // namespace

// The portal address is read from the settings once, per window. The test controls start visible
// and reset loads the query page.
TfrmDownloadXMLNFE::TfrmDownloadXMLNFE(QWidget *owner)
    : QDialog(owner)
    , m_address(PortalAddress::fromSettings())
{
    setObjectName(QStringLiteral("TfrmDownloadXMLNFE"));
    setWindowTitle(QStringLiteral("Download XML NF-e"));
    resize(1000, 720);

    auto *layout = new QVBoxLayout(this);

    auto *statusLine = new QHBoxLayout;
    lblStatus = new QLabel(QStringLiteral("Conectando a SEFAZ"), this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setRange(0, 100);
    statusLine->addWidget(lblStatus);
    statusLine->addWidget(ProgressBar1, 1);
    layout->addLayout(statusLine);

    auto *form = new QHBoxLayout;
    auto *fields = new QVBoxLayout;
    auto *keyLine = new QHBoxLayout;
    keyLine->addWidget(new QLabel(QStringLiteral("Chave de acesso da nota fiscal: "), this));
    edtChaveNFe = new QLineEdit(this);
    edtChaveNFe->setObjectName(QStringLiteral("edtChaveNFe"));
    edtChaveNFe->setMaxLength(60);
    keyLine->addWidget(edtChaveNFe, 1);
    fields->addLayout(keyLine);
    auto *challengeLine = new QHBoxLayout;
    challengeLine->addWidget(new QLabel(QStringLiteral("Digite o código da imagem ao lado: "), this));
    edtCaptcha = new QLineEdit(this);
    edtCaptcha->setObjectName(QStringLiteral("edtCaptcha"));
    edtCaptcha->setMaxLength(64);
    challengeLine->addWidget(edtCaptcha, 1);
    Button1 = new QPushButton(QStringLiteral("Baixar XML"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setAutoDefault(false);
    challengeLine->addWidget(Button1);
    fields->addLayout(challengeLine);
    form->addLayout(fields, 1);
    auto *imageBox = new QVBoxLayout;
    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setMinimumSize(180, 50);
    Image1->setAlignment(Qt::AlignCenter);
    imageBox->addWidget(Image1);
    lblNaoVisualiza = new QLabel(QStringLiteral("<a href=\"#\">Clique aqui caso não consiga visualizar a imagem</a>"), this);
    lblNaoVisualiza->setObjectName(QStringLiteral("lblNaoVisualiza"));
    imageBox->addWidget(lblNaoVisualiza);
    form->addLayout(imageBox);
    layout->addLayout(form);

    WebBrowser1 = new QWebEngineView(this);
    WebBrowser1->setObjectName(QStringLiteral("WebBrowser1"));
    // The page is parented to the view, and the watch reports clicks and keys to the page for the
    // link rule.
    auto *portalPage = new PortalPageView(m_address, WebBrowser1);
    WebBrowser1->setPage(portalPage);
    new UserInputWatch(WebBrowser1, portalPage);
    layout->addWidget(WebBrowser1, 3);

    pgTeste = new QTabWidget(this);
    pgTeste->setObjectName(QStringLiteral("pgTeste"));
    Memo2 = new QPlainTextEdit(this);
    Memo2->setObjectName(QStringLiteral("Memo2"));
    Memo2->setReadOnly(true);
    pgTeste->addTab(Memo2, QStringLiteral("Dados HTML"));
    WBXML = new QWebEngineView(this);
    WBXML->setObjectName(QStringLiteral("WBXML"));
    WBXML->setPage(new XmlViewPage(WBXML));
    pgTeste->addTab(WBXML, QStringLiteral("Dados XML"));
    auto *about = new QLabel(aboutText(), this);
    about->setObjectName(QStringLiteral("lblSobre"));
    about->setWordWrap(true);
    about->setAlignment(Qt::AlignCenter);
    QFont bold = about->font();
    bold.setBold(true);
    bold.setPointSize(bold.pointSize() + 2);
    about->setFont(bold);
    about->setStyleSheet(QStringLiteral("color: #b00000;"));
    pgTeste->addTab(about, QStringLiteral("Sobre"));
    layout->addWidget(pgTeste, 2);

    pnlBotoesTeste = new QWidget(this);
    pnlBotoesTeste->setObjectName(QStringLiteral("pnlBotoesTeste"));
    auto *buttons = new QHBoxLayout(pnlBotoesTeste);
    btnPegarHtml = new QPushButton(QStringLiteral("Pegar HTML"), pnlBotoesTeste);
    btnPegarHtml->setObjectName(QStringLiteral("btnPegarHtml"));
    btnNovaConsulta = new QPushButton(QStringLiteral("Nova Consulta"), pnlBotoesTeste);
    btnNovaConsulta->setObjectName(QStringLiteral("btnNovaConsulta"));
    btnGerarXml = new QPushButton(QStringLiteral("Gerar XML"), pnlBotoesTeste);
    btnGerarXml->setObjectName(QStringLiteral("btnGerarXml"));
    for (QPushButton *b : { btnPegarHtml, btnNovaConsulta, btnGerarXml }) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    layout->addWidget(pnlBotoesTeste);

    // Button1, btnPegarHtml and Enter in the challenge box all run Button1Click; "Nova Consulta"
    // and the image link both reset and reload.
    connect(Button1, &QPushButton::clicked, this, &TfrmDownloadXMLNFE::Button1Click);
    connect(btnPegarHtml, &QPushButton::clicked, this, &TfrmDownloadXMLNFE::Button1Click);
    connect(edtCaptcha, &QLineEdit::returnPressed, this, &TfrmDownloadXMLNFE::Button1Click);
    connect(btnNovaConsulta, &QPushButton::clicked, this, &TfrmDownloadXMLNFE::reset);
    connect(lblNaoVisualiza, &QLabel::linkActivated, this, [this] { reset(); });
    connect(btnGerarXml, &QPushButton::clicked, this, &TfrmDownloadXMLNFE::btnGerarXmlClick);

    // Progress while the browser loads.
    connect(WebBrowser1, &QWebEngineView::loadStarted, this, [this] {
        // Every load start marks the query as not ready until pageLoaded sees the query page, so
        // showEvent defers its submit until then.
        m_queryReady = false;
        ProgressBar1->setValue(0);
        ProgressBar1->setVisible(true);
        lblStatus->setVisible(true);
    });
    connect(WebBrowser1, &QWebEngineView::loadProgress, this, [this](int progress) {
        // The bar and status show only for progress 0 to 99, and hide at 100.
        const bool visible = progress >= 0 && progress < 100;
        ProgressBar1->setValue(std::clamp(progress, 0, 100));
        ProgressBar1->setVisible(visible);
        lblStatus->setVisible(visible);
    });
    connect(WebBrowser1, &QWebEngineView::loadFinished, this, &TfrmDownloadXMLNFE::pageLoaded);
    // A normal renderer exit is ignored. A crash shows a message, and in mode 1 a visible window
    // rejects, so the caller sees a failure.
    connect(WebBrowser1->page(), &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                if (status == QWebEnginePage::NormalTerminationStatus)
                    return;
                MessageBox::critical(this, windowTitle(), QStringLiteral("O navegador da consulta parou. Tente novamente."));
                if (isVisible() && m_mode == 1)
                    reject();
            });

    setTestControls(true);
    reset();
}

TfrmDownloadXMLNFE::~TfrmDownloadXMLNFE() = default;

QWebEnginePage *TfrmDownloadXMLNFE::page() const
{
    return WebBrowser1->page();
}

QString TfrmDownloadXMLNFE::aboutText()
{
    return QStringLiteral(
        "OS ARQUIVOS GERADOS POR ESTE PROGRAMA NÃO SUBSTITUEM O XML ORIGINAL DA NF-E! Solicite aos fornecedores o envio do xml "
        "original, além de obrigatório, é mais seguro.");
}

QString TfrmDownloadXMLNFE::invalidKeyText()
{
    return QStringLiteral("Chave Inválida.");
}

QString TfrmDownloadXMLNFE::emptyChallengeText()
{
    return QStringLiteral("Digite o valor da imagem.");
}

QString TfrmDownloadXMLNFE::notFoundText()
{
    return QStringLiteral("NF-e INEXISTENTE na base nacional, favor consultar esta NF-e no site da SEFAZ de origem.");
}

void TfrmDownloadXMLNFE::setTestControls(bool visible)
{
    pnlBotoesTeste->setVisible(visible);
    pgTeste->setVisible(visible);
}

// Clears the challenge, the HTML and the image, and re-enables Button1. It then reloads the query
// page, whose load start clears m_queryReady. The last file and btnGerarXml are left as they are.
void TfrmDownloadXMLNFE::reset()
{
    btnNovaConsulta->setEnabled(false);
    edtCaptcha->clear();
    Button1->setEnabled(true);
    Memo2->clear();
    Image1->clear();
    m_lastHtml.clear();
    WebBrowser1->setUrl(m_address.queryPage());
}

// With a valid key in the box, the key is submitted at once when the query page is ready, or
// flagged for pageLoaded otherwise. An empty or invalid key leaves the page for the person.
void TfrmDownloadXMLNFE::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The key goes into the page's form and is submitted (the portal then asks for the challenge);
    // a page without the form is left alone.
    const Result<QString> key = retrieval::validateAccessKey(edtChaveNFe->text());
    if (!key.ok())
        return;
    if (m_queryReady)
        page()->runJavaScript(fillScript(*key, nullptr, true));
    else
        m_submitOnLoad = true;
}

void TfrmDownloadXMLNFE::closeEvent(QCloseEvent *event)
{
    QDialog::closeEvent(event);
}

void TfrmDownloadXMLNFE::done(int result)
{
    // The guard keeps a done reached while reset runs from resetting again; the query page is
    // reloaded on every close.
    if (!m_finishing) {
        m_finishing = true;
        reset();
        m_finishing = false;
    }
    QDialog::done(result);
}

// Returns true at once: the script's answer comes later. A false answer (form missing) re-enables
// the buttons and explains. The QPointer skips a window deleted before the answer arrives.
bool TfrmDownloadXMLNFE::fillAndSubmit(const QString &key, const QString *challenge)
{
    QPointer<TfrmDownloadXMLNFE> self(this);
    page()->runJavaScript(fillScript(key, challenge, true), [self](const QVariant &ok) {
        if (self && !ok.toBool()) {
            self->btnNovaConsulta->setEnabled(true);
            self->Button1->setEnabled(true);
            MessageBox::critical(
                self, self->windowTitle(),
                QStringLiteral("A página da consulta não tem o formulário esperado. Use \"Nova Consulta\" e tente novamente."));
        }
    });
    return true;
}

// Keeps only the digits and writes them back, so "12.34-5" becomes "12345". An invalid key closes
// the window with reject in either mode.
void TfrmDownloadXMLNFE::Button1Click()
{
    // The key: its digits, and a valid key of the rules every reader of a key shares.
    const QString digits = [&] {
        QString d;
        for (const QChar c : edtChaveNFe->text())
            if (c >= u'0' && c <= u'9')
                d.append(c);
        return d;
    }();
    edtChaveNFe->setText(digits);
    if (retrieval::accessKeyFault(digits) != retrieval::KeyFault::None) {
        MessageBox::critical(this, windowTitle(), invalidKeyText());
        reject();
        return;
    }
    // The challenge is required; an empty one keeps the window open with focus on its box.
    const QString challenge = edtCaptcha->text().trimmed();
    if (challenge.isEmpty()) {
        MessageBox::critical(this, windowTitle(), emptyChallengeText());
        edtCaptcha->setFocus();
        return;
    }
    // The buttons stay disabled until a result, a missing note or a failed form answer enables
    // them again.
    Memo2->clear();
    Button1->setEnabled(false);
    btnPegarHtml->setEnabled(false);
    btnNovaConsulta->setEnabled(false);
    fillAndSubmit(digits, &challenge);
    pgTeste->setCurrentIndex(0);
}

// A failed load only hides the progress and emits no pageHandled; each recognised kind is handled
// below.
void TfrmDownloadXMLNFE::pageLoaded(bool ok)
{
    ProgressBar1->setVisible(false);
    lblStatus->setVisible(false);
    if (!ok)
        return;
    const PortalPage kind = retrieval::recognisePortalPage(page()->url(), m_address);
    switch (kind) {
    case PortalPage::Query:
        m_queryReady = true;
        btnPegarHtml->setEnabled(true);
        fetchChallengeImage();
        if (m_submitOnLoad && isVisible()) {
            m_submitOnLoad = false;
            if (const Result<QString> key = retrieval::validateAccessKey(edtChaveNFe->text()); key.ok())
                page()->runJavaScript(fillScript(*key, nullptr, true));
        }
        break;
    // The full view is replaced by the printable page, whose load is read as a result; pageHandled
    // still comes below for FullView.
    case PortalPage::FullView:
        WebBrowser1->setUrl(m_address.printablePage());
        break;
    case PortalPage::Printable:
    case PortalPage::Result:
        // Reading is asynchronous, so convert emits pageHandled instead of this method.
        readResultPage(0);
        return; // pageHandled comes once the page is read
    case PortalPage::NotFound:
        MessageBox::critical(this, windowTitle(), notFoundText());
        Image1->clear();
        btnGerarXml->setEnabled(true);
        btnNovaConsulta->setEnabled(true);
        // Emitted before the reject, so listeners see NotFound while the window is still open.
        emit pageHandled(kind);
        if (m_mode == 1 && isVisible())
            reject();
        return;
    case PortalPage::Other:
        break;
    }
    emit pageHandled(kind);
}

// Reads the page body, retrying every 100 ms while there is none: attempts 0 to 50, at most 51
// reads over about 5 seconds. A result arriving after the page moved to another URL is dropped.
void TfrmDownloadXMLNFE::readResultPage(int attempt)
{
    QPointer<TfrmDownloadXMLNFE> self(this);
    const QUrl url = page()->url();
    page()->runJavaScript(QStringLiteral("document.body ? document.body.innerHTML : null"), [self, attempt, url](const QVariant &body) {
        if (!self || self->page()->url() != url)
            return;
        if (body.isNull()) {
            // No body yet: wait for it, a while.
            if (attempt < 50)
                QTimer::singleShot(100, self, [self, attempt] {
                    if (self)
                        self->readResultPage(attempt + 1);
                });
            return;
        }
        // The HTML is kept so "Gerar XML" can convert it again without reloading.
        self->m_lastHtml = body.toString();
        self->convert(documents::portalPageText(self->m_lastHtml));
    });
}

// Shows the page text, then writes the XML to m_target under the data folder. On failure: message,
// buttons back, pageHandled, and reject in mode 1. On success: the file shown in the XML tab, a
// message only in mode 0, and accept in mode 1.
void TfrmDownloadXMLNFE::convert(const QString &pageText)
{
    Memo2->setPlainText(pageText);
    Image1->clear();
    btnGerarXml->setEnabled(true);
    const auto written = documents::convertPortalPage(pageText, m_target, paths::dataDir());
    // The kind is taken again from the current URL, so pageHandled reports the page actually
    // converted.
    const PortalPage kind = retrieval::recognisePortalPage(page()->url(), m_address);
    if (!written.ok()) {
        MessageBox::critical(this, windowTitle(), written.error().fullText());
        btnNovaConsulta->setEnabled(true);
        btnPegarHtml->setEnabled(true);
        emit pageHandled(kind);
        if (m_mode == 1 && isVisible())
            reject();
        return;
    }
    m_lastFile = *written;
    QFile f(m_lastFile);
    // At most 2 × 1024 × 1024 = 2,097,152 bytes are shown; a file that cannot be opened leaves the
    // tab unchanged and still counts as success.
    if (f.open(QIODevice::ReadOnly))
        static_cast<XmlViewPage *>(WBXML->page())->showText(f.read(2 * 1024 * 1024));
    if (m_mode == 0)
        MessageBox::information(this, QStringLiteral("Informação"),
                                QStringLiteral("XML ") + m_lastFile + QStringLiteral(" gerado com sucesso!"));
    btnNovaConsulta->setEnabled(true);
    btnPegarHtml->setEnabled(true);
    emit pageHandled(kind);
    if (m_mode == 1 && isVisible())
        accept();
}

// Does nothing until a result page has been read.
void TfrmDownloadXMLNFE::btnGerarXmlClick()
{
    if (m_lastHtml.isEmpty())
        return;
    convert(documents::portalPageText(m_lastHtml));
}

// The page script returns a PNG data address, or null when the image is absent, not loaded yet, or
// the canvas refuses export. Only a PNG data address of at most 4 × 1024 × 1024 characters is
// decoded; anything else leaves the label as it was.
void TfrmDownloadXMLNFE::fetchChallengeImage()
{
    // The challenge image as the page shows it, drawn on a canvas (same origin) and handed over.
    const QString script = QStringLiteral(
        "(function(){var i=document.getElementById('imgCaptcha')||document.querySelector('form img');"
        "if(!i||!i.complete||!i.naturalWidth)return null;var c=document.createElement('canvas');c.width=i.naturalWidth;"
        "c.height=i.naturalHeight;c.getContext('2d').drawImage(i,0,0);try{return c.toDataURL('image/png');}catch(e){return null;}})()");
    QPointer<TfrmDownloadXMLNFE> self(this);
    page()->runJavaScript(script, [self](const QVariant &v) {
        if (!self)
            return;
        const QString data = v.toString();
        const QString prefix = QStringLiteral("data:image/png;base64,");
        if (!data.startsWith(prefix) || data.size() > 4 * 1024 * 1024)
            return;
        QPixmap pixmap;
        if (pixmap.loadFromData(QByteArray::fromBase64(data.mid(prefix.size()).toLatin1()), "PNG"))
            self->Image1->setPixmap(pixmap);
    });
}

namespace {

// Whether the certificate names the host: its subject alternative names (an address for an IP
// address, a DNS name otherwise, "*." matching one leftmost label), as browsers read it.
bool namesHost(const QSslCertificate &certificate, const QString &host)
{
    // An IP host is compared only with the IP entries; a name host, without case, with the DNS
    // entries.
    const auto names = certificate.subjectAlternativeNames();
    const QHostAddress address(host);
    if (!address.isNull()) {
        for (const QString &ip : names.values(QSsl::IpAddressEntry))
            if (QHostAddress(ip).isEqual(address))
                return true;
        return false;
    }
    const QString wanted = host.toLower();
    for (const QString &dns : names.values(QSsl::DnsEntry)) {
        const QString name = dns.toLower();
        if (name == wanted)
            return true;
        if (name.startsWith(QLatin1String("*.")) && name.size() > 2) {
            const qsizetype dot = wanted.indexOf(QLatin1Char('.'));
            if (dot > 0 && wanted.mid(dot + 1) == name.mid(2))
                return true;
        }
    }
    return false;
}

} // namespace

// Overrides only an unknown-issuer error with a chain, on a main-frame portal address. The leaf's
// SHA-256 digest must equal one in the configured file, the current time must lie within its
// validity dates, and it must name the URL's host. Any other case returns false, and the page
// rejects the certificate.
bool portalCertificateAccepted(QWebEngineCertificateError::Type type, const QList<QSslCertificate> &chain, const QUrl &url,
                               const retrieval::PortalAddress &address, const QDateTime &now)
{
    // Only an issuer the system does not know is overridden; a name, date or revocation error never is.
    if (type != QWebEngineCertificateError::CertificateAuthorityInvalid || chain.isEmpty())
        return false;
    if (retrieval::portalNavigation(url, true, address) != PortalNavigation::Allow)
        return false;
    // The server's own certificate must be one of the file's: a chain that merely holds one is not.
    const QSslCertificate &leaf = chain.first();
    const QByteArray digest = leaf.digest(QCryptographicHash::Sha256);
    bool listed = false;
    // The file is read again on each error. Null entries never match, and the loop runs through
    // every certificate.
    for (const QSslCertificate &c : trustedCertificates(address.trustedCertFile))
        listed = listed || (!c.isNull() && c.digest(QCryptographicHash::Sha256) == digest);
    if (!listed)
        return false;
    // The browser reports one error, the unknown issuer before an expired or misnamed certificate:
    // those are checked here, so the override never hides them.
    if (now < leaf.effectiveDate() || now > leaf.expiryDate())
        return false;
    return namesHost(leaf, url.host());
}

bool portalBrowserUsable()
{
    // Chromium's sandbox does not run as root: there the browser starts only when told to run
    // without it (QTWEBENGINE_DISABLE_SANDBOX), never silently.
    return ::geteuid() != 0 || qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX");
}

// Takes the window built ahead and empties the slot so nothing else reuses it, or builds one. It
// sets mode 1, the target, the key and application modality before exec, so showEvent submits the
// key. Returns true only when the window accepted.
bool BaixaXmlPeloPortal(QWidget *owner, const QString &chave, const QString &file)
{
    if (!portalBrowserUsable()) {
        MessageBox::critical(owner, QStringLiteral("Download XML NF-e"),
                             QStringLiteral("A consulta pelo portal não abre com o programa executado como root (administrador)."));
        return false;
    }
    QPointer<TfrmDownloadXMLNFE> window = prepared();
    prepared() = nullptr;
    if (!window)
        window = new TfrmDownloadXMLNFE(owner);
    window->setMode(1);
    window->setTargetFile(file);
    window->edtChaveNFe->setText(chave);
    window->setTestControls(false);
    window->setWindowModality(Qt::ApplicationModal);
    // The next one belongs to the window the owner lives in (the main window, there for the whole run),
    // not to a window that closes after this use.
    QWidget *top = owner;
    // The next window is prepared for the top-level window of the owner.
    while (top && top->parentWidget())
        top = top->parentWidget();
    // If that top-level window is destroyed during exec, keep turns null and nothing is prepared;
    // a null owner prepares a window without a parent.
    QPointer<QWidget> keep(top);
    const int result = window->exec();
    delete window;
    if (!owner || keep)
        preparePortalWindow(keep);
    return result == QDialog::Accepted;
}

void preparePortalWindow(QWidget *owner)
{
    // Only one window waits at a time, and none when the browser cannot start.
    if (prepared() || !portalBrowserUsable())
        return;
    auto *window = new TfrmDownloadXMLNFE(owner);
    // Shown and hidden off screen, so its widgets are created before first use. Its key box is
    // empty, so showEvent submits nothing.
    window->setAttribute(Qt::WA_DontShowOnScreen, true);
    window->show();
    window->hide();
    window->setAttribute(Qt::WA_DontShowOnScreen, false);
    prepared() = window;
}

// The waiting window, or null when none is prepared or it was deleted.
TfrmDownloadXMLNFE *preparedPortalWindow()
{
    return prepared();
}

} // namespace kesta::ui
