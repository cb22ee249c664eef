/*
 * Encodes a text as CODE-128 with libzint and returns the bars as module positions instead of an
 * image, so the caller can draw them at any scale. The symbol is freed by the unique_ptr on every
 * return, including the error returns that still read its errtxt.
 */
#include "danfe/barcode128.h"

#include <zint.h>

#include <cmath>
#include <memory>

namespace kesta::danfe {

Result<Bars> code128(const QString &text)
{
    struct Free
    {
        void operator()(zint_symbol *s) const { ZBarcode_Delete(s); }
    };
    std::unique_ptr<zint_symbol, Free> symbol(ZBarcode_Create());
    if (!symbol)
        return makeError(QStringLiteral("danfe.barcode"), QStringLiteral("Memória insuficiente para o código de barras."));
    symbol->symbology = BARCODE_CODE128;
    // No printed text, whitespace or border, so the vector holds only the bars and the module
    // count covers the symbol alone.
    symbol->show_hrt = 0;
    symbol->whitespace_width = 0;
    symbol->border_width = 0;
    // Characters outside Latin-1 become '?' here.
    const QByteArray data = text.toLatin1();
    const int rc = ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char *>(data.constData()), int(data.size()));
    // Return codes below ZINT_ERROR are warnings; those symbols are still used.
    if (rc >= ZINT_ERROR)
        return makeError(QStringLiteral("danfe.barcode"), QStringLiteral("Não foi possível gerar o código de barras da chave."),
                         QString::fromLatin1(symbol->errtxt));
    if (ZBarcode_Buffer_Vector(symbol.get(), 0) >= ZINT_ERROR || !symbol->vector || symbol->vector->width <= 0)
        return makeError(QStringLiteral("danfe.barcode"), QStringLiteral("Não foi possível gerar o código de barras da chave."),
                         QString::fromLatin1(symbol->errtxt));
    Bars out;
    out.modules = symbol->width;
    // The vector is drawn at a fixed number of units a module; bring it back to modules.
    const double unitsPerModule = double(symbol->vector->width) / double(symbol->width);
    for (const zint_vector_rect *r = symbol->vector->rectangles; r; r = r->next) {
        const int first = int(std::lround(r->x / unitsPerModule));
        const int width = int(std::lround(r->width / unitsPerModule));
        // A rectangle that rounds to no width is dropped.
        if (width > 0)
            out.bars.append({ first, width });
    }
    return out;
}

} // namespace kesta::danfe
