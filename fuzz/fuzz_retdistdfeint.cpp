// The reader of the distribution service's answers, docZip decoding included.
// The first byte picks what the rest is:
//   '0' a whole retDistDFeInt answer;
//   '1' the content of one docZip (Base64 of gzip);
//   '2' a decoded document: the next byte picks its kind ('0' resNFe, '1' procNFe, '2' resEvento,
//       '3' procEventoNFe), the rest is packed into a docZip of an answer, so the per-kind readers
//       see arbitrary documents.
#include "retrieval/distribution.h"

#include <QByteArray>

#include <zlib.h>

#include <cstddef>
#include <cstdint>

using namespace kesta::retrieval;

namespace {

QByteArray gzip(const char *data, size_t size)
{
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&zs, uLong(size))) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    zs.avail_in = uInt(size);
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(qsizetype(zs.total_out));
    deflateEnd(&zs);
    return out;
}

const char *const kSchemas[] = {"resNFe_v1.01.xsd", "procNFe_v4.00.xsd", "resEvento_v1.01.xsd", "procEventoNFe_v1.00.xsd"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4 * 1024 * 1024)
        return 0;
    const DistReadLimits limits{8 * 1024 * 1024, 1024 * 1024};
    const char *rest = reinterpret_cast<const char *>(data + 1);
    const size_t restSize = size - 1;
    switch (data[0] % 3) {
    case 0: {
        const auto answer = readRetDistDFeInt(QByteArrayView(rest, qsizetype(restSize)), limits);
        if (answer.ok()) {
            for (const DistributedDocument &d : answer->documents) {
                // A kept document always starts with its declaration.
                if (!d.xml.startsWith("<?xml"))
                    __builtin_trap();
            }
        }
        break;
    }
    case 1: {
        const auto decoded = decodeDocZip(QByteArrayView(rest, qsizetype(restSize)), limits.maxDocumentBytes);
        if (decoded.ok() && decoded->size() > limits.maxDocumentBytes)
            __builtin_trap();
        break;
    }
    default: {
        if (restSize < 1)
            return 0;
        const char *schema = kSchemas[uint8_t(rest[0]) % 4];
        const QByteArray answer =
            QByteArray("<retDistDFeInt xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.01\"><tpAmb>1</tpAmb>"
                       "<verAplic>1</verAplic><cStat>138</cStat><xMotivo>x</xMotivo><dhResp>2024-05-20T10:11:12-03:00</dhResp>"
                       "<ultNSU>000000000000001</ultNSU><maxNSU>000000000000001</maxNSU><loteDistDFeInt>"
                       "<docZip NSU=\"000000000000001\" schema=\"")
            + schema + "\">" + gzip(rest + 1, restSize - 1).toBase64() + "</docZip></loteDistDFeInt></retDistDFeInt>";
        (void)readRetDistDFeInt(answer, limits);
        break;
    }
    }
    return 0;
}
