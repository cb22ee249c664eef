#pragma once

#include <QString>

#include <optional>

class QWidget;

namespace kesta::ui {

class AppContext;

// The main window's action `CertificadoDigital`: the certificate dialog; on OK the chosen serial is
// stored in the `PARAMETROS` row "CERT", stays the active certificate and the label text
// (`AtualizaRotuloCertificado`) is returned. When `parent` is the main window its label is rewritten
// too. No value when the user cancelled or nothing could be stored (the error is shown).
std::optional<QString> CertificadoDigital(QWidget *parent, AppContext &context);

// `CarregaCertificadoPrincipal` for the main window's first activation: makes the certificate of the
// "CERT" row active. The label's new text (empty without a main certificate), or no value when the
// certificate cannot be loaded, which is silent: the label keeps its text.
std::optional<QString> CarregaCertificadoPrincipal(QWidget *parent, AppContext &context);

} // namespace kesta::ui
