#pragma once

#include "documents/portalpage.h"

#include <QString>

// Lays an NF-e out as the portal's full-query result page does: each label and its value on one
// source line, the boxes and tabs in the portal's order, values written the Brazilian way
// (1.234,56; dd/mm/yyyy). For the converter's tests, its benchmark and the stand-in portal.
namespace kesta::test {

struct PortalPageOptions
{
    QList<documents::PortalItemExtra> extras; // per item: vehicle, IPI, ICMS 70 percentages
    bool withScript = true; // a script block, as the portal's pages carry
};

// The whole page (html, head, body).
QString portalResultHtml(const documents::NFeDocument &doc, const PortalPageOptions &options = {});

} // namespace kesta::test
