// libFuzzer target: the NF-e reader on any bytes, then the store's declaration rule on what it kept.
#include "documents/nfereader.h"
#include "documents/xmlstore.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    auto docs = kesta::documents::readNFeText(text);
    if (docs) {
        for (const kesta::documents::NFeDocument &d : *docs) {
            // What the store would write must still be one whole, well-formed document.
            if (d.chave.size() != 44 || d.originalXml.isEmpty())
                __builtin_trap();
            if (!kesta::documents::parseOnly(kesta::documents::withUtf8Declaration(d.originalXml)))
                __builtin_trap();
        }
    }
    return 0;
}
