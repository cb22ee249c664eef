#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace kesta::ui {

class AppContext;
class TKESTA_LOG;

// What the download run needs from the windows around it.
struct SummaryRunHooks
{
    // "Nenhum Destinatário encontrado": the recipient registry opens.
    std::function<void()> openRegistry;
    // "Viziualizar" of the log window: the notes list of a batch.
    std::function<void(int lote)> showBatch;
    // `InformaUF`: the state of a recipient; "" when cancelled. Default: the registry's state prompt.
    std::function<std::optional<QString>(const QString &cpfcnpj, const QString &razaoSocial)> informaUF;
    // Shows the finished log (default: modally). Tests look at it instead.
    std::function<void(TKESTA_LOG &log)> showLog;
};

// The main window's `AtualizaTudo`: runs the summary download over every active recipient with the
// status panel in front, fills the activity log, shows it, and returns the status bar's text (empty
// when the run did not start).
QString AtualizaTudo(QWidget *mainWindow, AppContext &context, const SummaryRunHooks &hooks);

} // namespace kesta::ui
