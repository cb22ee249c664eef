/*
 * The two certificate actions of the main window. CertificadoDigital runs the selection dialog,
 * stores the choice as the main certificate and returns the label text for it, also setting it on
 * the main window when that is the parent. CarregaCertificadoPrincipal passes straight to the
 * companies function of the same name.
 */
#include "ui/certificadoprincipal.h"

#include "ui/appcontext.h"
#include "ui/mainwindow.h"
#include "ui/messagebox.h"
#include "ui/selecionacertificado.h"

#include "companies/certificatesearch.h"

namespace kesta::ui {

std::optional<QString> CertificadoDigital(QWidget *parent, AppContext &context)
{
    if (!SelecionaCertificado(parent, context, false))
        return std::nullopt;
    companies::CertificateContext &certificates = context.certificates();
    // A storing failure is shown with its message and ends the action with no value, whatever the
    // dialog chose.
    if (Status st = companies::gravaCertificadoPrincipal(certificates, context.dm()); !st) {
        MessageBox::critical(parent, QStringLiteral("Certificado Digital"), st.error().message);
        return std::nullopt;
    }
    const auto loaded = certificates.current();
    // Even after a successful store, no loaded certificate means no value and the label is not
    // touched.
    if (!loaded)
        return std::nullopt;
    const QString label = companies::certificateLabelText(loaded->info());
    // Any other parent gets only the returned text.
    if (auto *main = qobject_cast<TKESTA_PRINCIPAL *>(parent))
        main->setCertificateText(label);
    return label;
}

std::optional<QString> CarregaCertificadoPrincipal(QWidget *parent, AppContext &context)
{
    Q_UNUSED(parent);
    return companies::CarregaCertificadoPrincipal(context.certificates(), context.dm());
}

} // namespace kesta::ui
