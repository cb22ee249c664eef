// The portal page converter over arbitrary text: a note (or nothing) must come out, never a crash,
// and what the writer makes of it must always be well-formed XML.
#include "documents/nfereader.h"
#include "documents/portalpage.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024 * 1024)
        return 0;
    const QString input = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    // Both as the body's HTML and as the page text itself.
    const QString text = kesta::documents::portalPageText(input);
    for (const QString *page : { &text, &input }) {
        const QByteArray xml = kesta::documents::portalNFeXml(kesta::documents::readPortalPage(*page));
        if (!kesta::documents::parseOnly(xml))
            std::abort();
    }
    return 0;
}
