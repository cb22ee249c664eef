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
    // Page margins in millimetres (top, bottom, left, right).
    double margemSuperior = 0.8;
    double margemInferior = 0.8;
    double margemEsquerda = 0.6;
    double margemDireita = 0.51;
    double espessuraBorda = 1; // the frame's thickness; 1 is a thin line
    int casasQCom = 2; // decimals of the quantity (",0.00")
    int casasVUnCom = 2; // decimals of the unit value (",0.00")
    bool exibeCampoFatura = false; // the invoice and instalments block
    bool expandirDadosAdicionaisAuto = true; // the additional data grow with their text
    QString sistema = QStringLiteral("DANFE gerado pelo KESTA - Visualizador de NF-e");
};

class DanfeRenderer
{
public:
    explicit DanfeRenderer(const DanfeNote &note, const DanfeSettings &settings = {});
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
