#!/usr/bin/env python3
"""Writes the retDistDFeInt answers of this folder from the plain documents in docs/.

Run it again after changing a document: python3 make_answers.py
"""
import base64
import gzip
import os

HERE = os.path.dirname(os.path.abspath(__file__))
NS = "http://www.portalfiscal.inf.br/nfe"


def doc(name):
    with open(os.path.join(HERE, "docs", name), "rb") as f:
        return f.read()


def zipped(data):
    return base64.b64encode(gzip.compress(data, mtime=0)).decode("ascii")


def answer(cstat, motivo, ult="000000000000000", mx="000000000000000", docs=(), prefix=""):
    p = prefix + ":" if prefix else ""
    xmlns = f'xmlns:{prefix}="{NS}"' if prefix else f'xmlns="{NS}"'
    out = [f'<{p}retDistDFeInt {xmlns} versao="1.01">',
           f"<{p}tpAmb>1</{p}tpAmb><{p}verAplic>1.7.6</{p}verAplic>",
           f"<{p}cStat>{cstat}</{p}cStat><{p}xMotivo>{motivo}</{p}xMotivo>",
           f"<{p}dhResp>2024-05-20T10:11:12-03:00</{p}dhResp>"]
    if ult is not None:
        out.append(f"<{p}ultNSU>{ult}</{p}ultNSU>")
    if mx is not None:
        out.append(f"<{p}maxNSU>{mx}</{p}maxNSU>")
    if docs:
        out.append(f"<{p}loteDistDFeInt>")
        for nsu, schema, content in docs:
            out.append(f'<{p}docZip NSU="{nsu}" schema="{schema}">{content}</{p}docZip>')
        out.append(f"</{p}loteDistDFeInt>")
    out.append(f"</{p}retDistDFeInt>")
    return "".join(out)


def write(name, text):
    with open(os.path.join(HERE, name), "w", encoding="utf-8", newline="\n") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>' + text + "\n")


four = [
    ("000000000000101", "resNFe_v1.01.xsd", zipped(doc("resNFe.xml"))),
    ("000000000000102", "procNFe_v4.00.xsd", zipped(doc("procNFe.xml"))),
    ("000000000000103", "resEvento_v1.01.xsd", zipped(doc("resEvento.xml"))),
    ("000000000000104", "procEventoNFe_v1.00.xsd", zipped(doc("procEventoNFe.xml"))),
]
write("ret138_all_kinds.xml", answer(138, "Documento(s) localizado(s)", "000000000000104", "000000000000110", four))
write("ret137_empty.xml", answer(137, "Nenhum documento localizado", "000000000000110", "000000000000110"))
write("ret656_blocked.xml", answer(656, "Rejeicao: Consumo Indevido (Deve ser utilizado o ultNSU nas solicitacoes subsequentes. Tente apos 1 hora)",
                                   "000000000000104", "000000000000000"))
write("ret138_by_key.xml", answer(138, "Documento localizado", None, None, four[1:2]))
write("ret_unknown_schema.xml", answer(138, "Documento localizado", "000000000000105", "000000000000105",
                                       four[:1] + [("000000000000105", "resCTe_v1.00.xsd", zipped(b"<resCTe/>"))]))
write("ret_bad_base64.xml", answer(138, "Documento localizado", "000000000000101", "000000000000101",
                                   [("000000000000101", "resNFe_v1.01.xsd", "H4sI!!!!not*base64")]))
write("ret_bad_gzip.xml", answer(138, "Documento localizado", "000000000000101", "000000000000101",
                                 [("000000000000101", "resNFe_v1.01.xsd", base64.b64encode(b"plain text, no gzip header").decode())]))
truncated = gzip.compress(doc("resNFe.xml"), mtime=0)[:-30]
write("ret_truncated_gzip.xml", answer(138, "Documento localizado", "000000000000101", "000000000000101",
                                       [("000000000000101", "resNFe_v1.01.xsd", base64.b64encode(truncated).decode())]))
# 64 MiB of blanks after a valid start: a few kilobytes packed, far above the reader's cap.
bomb = gzip.compress(b"<resNFe>" + b" " * (64 * 1024 * 1024) + b"</resNFe>", compresslevel=9, mtime=0)
write("ret_bomb.xml", answer(138, "Documento localizado", "000000000000101", "000000000000101",
                             [("000000000000101", "resNFe_v1.01.xsd", base64.b64encode(bomb).decode())]))
# The same answer inside the service's SOAP envelope, with a namespace prefix on every element.
inner = answer(138, "Documento(s) localizado(s)", "000000000000104", "000000000000110", four, prefix="ns2")
write("soap_prefixed.xml",
      '<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body>'
      '<nfeDistDFeInteresseResponse xmlns="http://www.portalfiscal.inf.br/nfe/wsdl/NFeDistribuicaoDFe">'
      f"<nfeDistDFeInteresseResult>{inner}</nfeDistDFeInteresseResult>"
      "</nfeDistDFeInteresseResponse></soap:Body></soap:Envelope>")
