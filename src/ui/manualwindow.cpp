/*
 * Shows the user manual and opens local folders, falling back to the program's own window or a
 * message when the desktop cannot open them. openManual first tries the desktop with the
 * configured or installed manual. Only if that fails does it show TKESTA_MANUAL with the installed
 * manual, keeping at most one such window through the static pointer in openWindow. Inside that
 * window every link click is routed through linkClicked: manual pages stay in the window, and web
 * or mail addresses go to the desktop. openFolder likewise reports a folder the file manager could
 * not open, using folderNotOpenedText.
 */
#include "ui/manualwindow.h"

#include "common/paths.h"
#include "common/settings.h"
#include "ui/appstyle.h"
#include "ui/messagebox.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QStyle>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

namespace kesta::ui {

namespace {

// The single reused manual window, shared by every openManual call; being a QPointer, it reads
// null again once that window is deleted, whether by closing (WA_DeleteOnClose), by openManual or
// at quit.
QPointer<TKESTA_MANUAL> &openWindow()
{
    static QPointer<TKESTA_MANUAL> window;
    return window;
}

// The manual's text browser: pictures wider than the window's page are shown scaled down to it (the
// HTML's own "max-width" is beyond what a text document reads).
constexpr int kPictureWidth = 860; // the window opens 960 wide

// The text browser used by TKESTA_MANUAL; it changes only how pictures are loaded, while all other
// resources pass through untouched.
class ManualBrowser : public QTextBrowser
{
public:
    using QTextBrowser::QTextBrowser;

    // Images may come back from the base loader as a QImage, a QPixmap or raw bytes; each is
    // turned into a QImage so it can be measured. A picture 1200×900 wide is returned as 860×645,
    // while one 600 wide is returned as read. Anything that does not decode is returned as the
    // base loader gave it.
    QVariant loadResource(int type, const QUrl &name) override
    {
        QVariant resource = QTextBrowser::loadResource(type, name);
        if (type != QTextDocument::ImageResource)
            return resource;
        QImage image;
        if (resource.userType() == QMetaType::QImage)
            image = resource.value<QImage>();
        else if (resource.userType() == QMetaType::QPixmap)
            image = resource.value<QPixmap>().toImage();
        else if (resource.userType() == QMetaType::QByteArray)
            image.loadFromData(resource.toByteArray());
        if (!image.isNull() && image.width() > kPictureWidth)
            image = image.scaledToWidth(kPictureWidth, Qt::SmoothTransformation);
        return image.isNull() ? resource : QVariant(image);
    }
};

// Builds a flat tool button with a standard style icon and its caption beside it; the button is
// owned by parent, whose style supplies the icon.
QToolButton *toolButton(QWidget *parent, const char *name, const QString &caption, QStyle::StandardPixmap icon)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setText(caption);
    b->setIcon(parent->style()->standardIcon(icon));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setAutoRaise(true);
    return b;
}

} // namespace

// m_home is fixed to the installed manual file; the Início button and the first page both use it.
TKESTA_MANUAL::TKESTA_MANUAL(QWidget *owner)
    : QDialog(owner)
    , m_home(QUrl::fromLocalFile(paths::manualFile()))
{
    setObjectName(QStringLiteral("TKESTA_MANUAL"));
    setWindowTitle(QStringLiteral("Manual do KESTA"));
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    resize(960, 680);

    auto *layout = new QVBoxLayout(this);
    auto *bar = new QHBoxLayout;
    btnVoltar = toolButton(this, "btnVoltar", QStringLiteral("Voltar"), QStyle::SP_ArrowBack);
    btnAvancar = toolButton(this, "btnAvancar", QStringLiteral("Avançar"), QStyle::SP_ArrowForward);
    btnInicio = toolButton(this, "btnInicio", QStringLiteral("Início"), QStyle::SP_DirHomeIcon);
    bar->addWidget(btnVoltar);
    bar->addWidget(btnAvancar);
    bar->addWidget(btnInicio);
    bar->addStretch(1);
    layout->addLayout(bar);

    // Link following is turned off so that every click reaches linkClicked instead of the browser
    // navigating by itself. The search path is the manual's folder, so relative picture and page
    // names resolve there.
    browser = new ManualBrowser(this);
    browser->setObjectName(QStringLiteral("browser"));
    browser->setOpenLinks(false);
    browser->setSearchPaths({ QFileInfo(m_home.toLocalFile()).absolutePath() });
    layout->addWidget(browser, 1);

    // The history buttons start disabled and are then kept in step by the browser's
    // backward/forward availability signals.
    btnVoltar->setEnabled(false);
    btnAvancar->setEnabled(false);
    connect(browser, &QTextBrowser::backwardAvailable, btnVoltar, &QWidget::setEnabled);
    connect(browser, &QTextBrowser::forwardAvailable, btnAvancar, &QWidget::setEnabled);
    connect(btnVoltar, &QToolButton::clicked, browser, &QTextBrowser::backward);
    connect(btnAvancar, &QToolButton::clicked, browser, &QTextBrowser::forward);
    connect(btnInicio, &QToolButton::clicked, this, [this] { showPage(m_home); });
    connect(browser, &QTextBrowser::anchorClicked, this, &TKESTA_MANUAL::linkClicked);
    // The window title follows the page's HTML title, falling back to the fixed caption when a
    // page has none.
    connect(browser, &QTextBrowser::sourceChanged, this, [this] {
        const QString title = browser->documentTitle();
        setWindowTitle(title.isEmpty() ? QStringLiteral("Manual do KESTA") : title);
    });
    showPage(m_home);
}

// The page is always parsed as HTML, whatever its file extension.
void TKESTA_MANUAL::showPage(const QUrl &page)
{
    browser->setSource(page, QTextDocument::HtmlResource);
}

QUrl TKESTA_MANUAL::currentPage() const
{
    return browser->source();
}

// The link is resolved against the current page, so a relative href such as "cap2.html#x" becomes
// an absolute file URL beside the current page.
void TKESTA_MANUAL::linkClicked(const QUrl &url)
{
    const QUrl target = browser->source().resolved(url);
    if (target.isLocalFile()) {
        // Only the manual's own pages; an anchor within the page scrolls.
        if (target.adjusted(QUrl::RemoveFragment) == browser->source().adjusted(QUrl::RemoveFragment) && target.hasFragment()) {
            browser->scrollToAnchor(target.fragment());
            return;
        }
        // A link to a local file that does not exist is ignored without a message.
        if (QFileInfo::exists(target.toLocalFile()))
            showPage(target);
        return;
    }
    // Any scheme other than these three, and other than local files, is ignored.
    if (target.scheme() == u"https" || target.scheme() == u"http" || target.scheme() == u"mailto") {
        if (!QDesktopServices::openUrl(target))
            MessageBox::information(
                this, windowTitle(),
                QStringLiteral("Não foi possível abrir o navegador deste computador. O endereço é:\n%1").arg(target.toString()));
    }
}

// The "urls/manual" setting, when not blank, takes precedence over the installed file. A
// configured web address is handed to the desktop only; the fallback window always shows the
// installed manual.
TKESTA_MANUAL *openManual(QWidget *parent)
{
    const QString configured = Settings::instance().value(QStringLiteral("urls/manual")).trimmed();
    const QString installed = paths::manualFile();
    const QUrl url = configured.isEmpty() ? QUrl::fromLocalFile(installed) : QUrl(configured);
    if (url.isLocalFile() && !QFileInfo::exists(url.toLocalFile())) {
        MessageBox::warning(parent, applicationTitle(), QStringLiteral("O manual não foi encontrado: %1").arg(url.toLocalFile()));
        return nullptr;
    }
    // nullptr is also returned on success: the caller gets a window only when the fallback window
    // was used.
    if (QDesktopServices::openUrl(url))
        return nullptr;
    // The system has nothing to open it with: the installed manual in the program's own window.
    if (!QFileInfo::exists(installed)) {
        MessageBox::warning(parent, applicationTitle(),
                            QStringLiteral("Não foi possível abrir o manual neste computador. O endereço é:\n%1").arg(url.toString()));
        return nullptr;
    }
    // Owned by the modal window open now, if any, so that window does not block it (F1 works in every
    // window); one made under another modal window is made again.
    QWidget *modal = QApplication::activeModalWidget();
    TKESTA_MANUAL *window = openWindow();
    // A window left from an earlier call is reused only if it has the same owner; otherwise it is
    // deleted and a new one is made under the current modal widget.
    if (window && window->parentWidget() != modal) {
        delete window;
        window = nullptr;
    }
    if (!window) {
        window = new TKESTA_MANUAL(modal);
        window->setAttribute(Qt::WA_DeleteOnClose);
        openWindow() = window;
        // Deleting at quit ends the window even if it has not been closed; the connection has
        // window as its context, so it disappears with the window.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, window, [window] { delete window; });
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

QString folderNotOpenedText(const QString &folder)
{
    return QStringLiteral("Não foi possível abrir a pasta no gerenciador de arquivos deste computador.\n"
                          "Os arquivos estão na pasta:\n%1")
        .arg(QDir::toNativeSeparators(folder));
}

// mkpath creates the folder and any missing parents first, so the file manager is always given a
// folder that exists.
bool openFolder(QWidget *parent, const QString &folder)
{
    QDir().mkpath(folder);
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        return true;
    MessageBox::information(parent, applicationTitle(), folderNotOpenedText(folder));
    return false;
}

} // namespace kesta::ui
