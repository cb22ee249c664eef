#pragma once

#include "danfe/danfenote.h"

#include <QString>

#include <memory>

class QPainter;
class QPaintDevice;

// The portrait DANFE of the NF-e standard, painted with QPainter on any device (PDF writer, printer,
// image). Layout first (how many sheets, which items and which lines of the additional data go on
// each), painting afterwards, one sheet at a time, so a preview can paint any sheet in any order.
namespace kesta::danfe {

struct DanfeSettings
{
    // Page margins in millimetres (top, bottom, left, right): the report component's own defaults, the
    // layout fitted inside them. Office printers cannot print the outer 4 mm or so of a sheet, so the
    // frame keeps clear of that band; a print job raises them to its printer's unprintable margins
    // (withPrinterMargins). Nothing is painted outside them, the frame's line included.
    double margemSuperior = 8.0;
    double margemInferior = 8.0;
    double margemEsquerda = 6.0;
    double margemDireita = 5.1;
    double espessuraBorda = 1; // the frame's thickness; 1 is a thin line
    // The fewest decimals of the quantity and of the unit value: each prints the decimals its XML
    // carries (trailing zeros dropped), never fewer than these, never more than 4 (quantity) and 10
    // (unit value), so quantity x unit value reads as the item's total.
    int casasQCom = 2;
    int casasVUnCom = 2;
    bool exibeCampoFatura = false; // the invoice and instalments block (setting danfe/fatura)
    bool expandirDadosAdicionaisAuto = true; // the additional data grow with their text
    QString sistema = QStringLiteral("DANFE gerado pelo KESTA - Visualizador de NF-e");

    // The program's DANFE: these defaults with the user's settings (danfe/fatura) applied.
    static DanfeSettings program();
    // The same margins, each raised to the printer's unprintable margin where that is wider (mm).
    DanfeSettings withPrinterMargins(double top, double bottom, double left, double right) const;
};

class DanfeRenderer
{
public:
    explicit DanfeRenderer(const DanfeNote &note, const DanfeSettings &settings = DanfeSettings::program());
    ~DanfeRenderer();
    DanfeRenderer(const DanfeRenderer &) = delete;
    DanfeRenderer &operator=(const DanfeRenderer &) = delete;

    int pageCount() const;

    // Paints sheet `page` (0-based). The painter's device must be an A4 portrait page whose origin
    // is the paper's corner; beginSheet() sets the painter's scale for it.
    void paintPage(QPainter &painter, int page) const;

    // Maps the painter to the renderer's units (hundredths of a millimetre from the paper's corner)
    // on a device of the given resolution.
    static void beginSheet(QPainter &painter, const QPaintDevice &device);

    // The embedded fonts (Liberation Sans) are registered once per process; a QGuiApplication must
    // exist. Returns false when they could not be loaded (the system's sans font is used then).
    static bool loadFonts();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace kesta::danfe
