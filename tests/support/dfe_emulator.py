"""Stand-in for the national DF-e distribution service that keeps the published usage rules.

Loaded by soap_test_server.py from a case's "_emulators" list:

    {"module": "dfe_emulator",
     "parties": {"11222333000181": {"count": 300, "first": 1, "events_every": 0,
                                    "bad": {"120": "unknown"}, "expired_below": 0}},
     "page": 50,
     "lose": [{"request": 4, "delay_ms": 8000}],
     "schema": "/abs/distDFeInt_v1.01.xsd"}

Each party (a CPF of 11 digits, or a CNPJ of 14 characters: since July 2026 its first 12 may be
upper-case letters) has a feed of documents numbered by NSU from "first" to
"first" + "count" - 1: a resNFe of its own note per NSU (issued by "issuer", a CNPJ, default
11222333000181: the keys made from the NSU carry it, with the check digit taken over each character's
ASCII code minus 48 as the service takes it; the summary's issuer is the key's), except every "events_every"-th NSU, which is
a resEvento (a cancellation of the previous note; "events_target" moves the cancelled note: 1 for the
next one, which the feed hands out after its cancellation; "events_kind": "procEventoNFe" hands out
the whole event instead of its summary). "bad" turns single NSUs into documents the client
must refuse: "unknown" (a kind the layout does not know), "garbage" (content that is not gzip),
"badkey" (a resNFe whose key has a wrong check digit). "keys" gives the feed's keys in NSU order (the
first ones; the rest are made from the NSU).
Once the recipient has manifested a note with Ciência or Confirmação (mde_emulator calls
hand_out_full), the note's signed procNFe joins the party's feed at the next NSU, as the real service
hands out the full document after the manifestation.

Rules, per party, as the service applies them:
- distNSU: an answer holds at most "page" documents after the asked ultNSU; its ultNSU is the NSU
  of its last document (or, with none, the party's highest NSU: cStat 137) and its maxNSU the
  party's highest NSU. The service remembers the ultNSU it last returned: a request that asks from
  another NSU is out of sequence. A request within the hour after a 137, or after an answer whose
  ultNSU equals its maxNSU, is too early. Both are answered 656, which carries the ultNSU the
  service last returned and a maxNSU of zero, and block the party for an hour; any request inside
  that hour is answered 656 again and restarts it.
- consNSU: the one document of that NSU (138), 137 when there is none, 632 when it is older than
  "expired_below". At most 20 single queries (consNSU and consChNFe) in any hour; the 21st is
  answered 656 and blocks as above.
- consChNFe is left to the next emulator or the script.
"schema" (optional) is the distDFeInt schema every distribution request (distNSU, consNSU and
consChNFe) must validate against with xmllint; a request that does not is answered 215, as the
service answers a schema failure, and changes no state. A consChNFe that validates is left to the
next emulator.
"lose" makes the answer to the N-th distNSU request of the server (1-based) get lost after the
service has taken it as sent: its state moves on and the answer is delayed by "delay_ms" (the
client's time-out fires first), or the connection is closed ("close": true), or the answer's text
is cut in the middle ("garble": true).

The shared dict holds, per party, "returned" (the last ultNSU), and "requests" counts by kind, for
other emulators that want them.
"""

import base64
import gzip
import os
import re
import subprocess
import tempfile

NS = "http://www.portalfiscal.inf.br/nfe"
HOUR = 3600.0
SINGLE_BUDGET = 20


ISSUER = "11222333000181"
# A CPF/CNPJ in a request or an event: digits, and upper-case letters in an alphanumeric CNPJ.
PARTY = r"([0-9A-Z]+)"


def key_check_digit(first43):
    """Module 11 over the first 43 characters, weights 2..9 from the right, each character worth its
    ASCII code minus 48 (digits 0..9, letters 17..42)."""
    weights = [2, 3, 4, 5, 6, 7, 8, 9]
    total = sum((ord(c) - 48) * weights[i % 8] for i, c in enumerate(reversed(first43)))
    dv = 11 - total % 11
    return 0 if dv >= 10 else dv


def access_key(number, cnpj=ISSUER, uf="35", yymm="2405", serie=1, tp_emis=1, code=12345678):
    base = f"{uf}{yymm}{cnpj}55{serie:03d}{number:09d}{tp_emis}{code:08d}"
    return base + str(key_check_digit(base))


def key_issuer(key):
    return key[6:20]


def nsu15(n):
    return f"{n:015d}"


def res_nfe(number, key=None, issuer=ISSUER):
    key = key or access_key(number, issuer)
    return (f'<?xml version="1.0" encoding="UTF-8"?><resNFe xmlns="{NS}" versao="1.01"><chNFe>{key}</chNFe>'
            f"<CNPJ>{key_issuer(key)}</CNPJ><xNome>FORNECEDOR {number} LTDA</xNome><IE>110042490114</IE>"
            f"<dhEmi>2024-05-10T14:32:05-03:00</dhEmi><tpNF>1</tpNF><vNF>{number}.10</vNF>"
            f"<digVal>nXu0sqk5y7yYf7Lk0S0Y0cBvQ9w=</digVal><dhRecbto>2024-05-10T14:33:12-03:00</dhRecbto>"
            f"<nProt>1352400{number:08d}</nProt><cSitNFe>1</cSitNFe></resNFe>")


def res_evento(number, issuer=ISSUER):
    return (f'<?xml version="1.0" encoding="UTF-8"?><resEvento xmlns="{NS}" versao="1.01"><cOrgao>35</cOrgao>'
            f"<CNPJ>{issuer}</CNPJ><chNFe>{access_key(number, issuer)}</chNFe><dhEvento>2024-05-12T08:00:00-03:00</dhEvento>"
            f"<tpEvento>110111</tpEvento><nSeqEvento>1</nSeqEvento><xEvento>Cancelamento</xEvento>"
            f"<dhRecbto>2024-05-12T08:00:05-03:00</dhRecbto><nProt>135240001299999</nProt></resEvento>")


def proc_evento(number, issuer=ISSUER):
    key = access_key(number, issuer)
    return (f'<?xml version="1.0" encoding="UTF-8"?><procEventoNFe xmlns="{NS}" versao="1.00"><evento versao="1.00">'
            f'<infEvento Id="ID110111{key}01"><cOrgao>35</cOrgao><tpAmb>1</tpAmb><CNPJ>{issuer}</CNPJ>'
            f"<chNFe>{key}</chNFe><dhEvento>2024-05-12T08:00:00-03:00</dhEvento><tpEvento>110111</tpEvento>"
            f'<nSeqEvento>1</nSeqEvento><verEvento>1.00</verEvento><detEvento versao="1.00"><descEvento>Cancelamento</descEvento>'
            f"<nProt>1352400{number:08d}</nProt><xJust>Nota emitida em duplicidade por engano</xJust></detEvento></infEvento></evento>"
            f'<retEvento versao="1.00"><infEvento><tpAmb>1</tpAmb><verAplic>SP_EVENTOS_1.0</verAplic><cOrgao>35</cOrgao>'
            f"<cStat>135</cStat><xMotivo>Evento registrado e vinculado a NF-e</xMotivo><chNFe>{key}</chNFe>"
            f"<tpEvento>110111</tpEvento><xEvento>Cancelamento registrado</xEvento><nSeqEvento>1</nSeqEvento>"
            f"<dhRegEvento>2024-05-12T08:00:05-03:00</dhRegEvento><nProt>1352400099{number:05d}</nProt></infEvento></retEvento>"
            f"</procEventoNFe>")


def zipped(xml):
    return base64.b64encode(gzip.compress(xml.encode("utf-8"))).decode("ascii")


class Party:
    def __init__(self, config):
        self.first = int(config.get("first", 1))
        self.count = int(config.get("count", 0))
        self.events_every = int(config.get("events_every", 0))
        self.events_target = int(config.get("events_target", -1))
        self.events_kind = config.get("events_kind", "resEvento")
        self.bad = {int(k): v for k, v in config.get("bad", {}).items()}
        self.expired_below = int(config.get("expired_below", 0))
        self.keys = list(config.get("keys", []))
        self.issuer = config.get("issuer", ISSUER)
        self.extra = []           # procNFe handed out after a manifestation: (key, function giving its text)
        self.returned = None      # the ultNSU last returned by distNSU
        self.quiet_until = 0.0    # after a 137 or ultNSU == maxNSU
        self.blocked_until = 0.0  # after a 656
        self.singles = []         # times of single queries

    @property
    def base_max(self):
        return self.first + self.count - 1

    @property
    def max_nsu(self):
        return self.base_max + len(self.extra) if (self.count or self.extra) else 0

    def has(self, nsu):
        return self.max_nsu and self.first <= nsu <= self.max_nsu

    def key_of(self, nsu):
        i = nsu - self.first
        return self.keys[i] if 0 <= i < len(self.keys) else None

    def doc_zip(self, nsu):
        if nsu > self.base_max:
            _, data = self.extra[nsu - self.base_max - 1]
            packed = base64.b64encode(gzip.compress(data())).decode("ascii")
            return f'<docZip NSU="{nsu15(nsu)}" schema="procNFe_v4.00.xsd">{packed}</docZip>'
        kind = self.bad.get(nsu)
        if kind == "unknown":
            return f'<docZip NSU="{nsu15(nsu)}" schema="resCTe_v1.00.xsd">{zipped(res_nfe(nsu, None, self.issuer))}</docZip>'
        if kind == "garbage":
            junk = base64.b64encode(b"not a gzip stream at all").decode("ascii")
            return f'<docZip NSU="{nsu15(nsu)}" schema="resNFe_v1.01.xsd">{junk}</docZip>'
        if kind == "badkey":
            key = access_key(nsu, self.issuer)
            wrong = key[:-1] + str((int(key[-1]) + 1) % 10)
            return f'<docZip NSU="{nsu15(nsu)}" schema="resNFe_v1.01.xsd">{zipped(res_nfe(nsu, wrong, self.issuer))}</docZip>'
        if self.events_every and nsu % self.events_every == 0:
            target = nsu + self.events_target
            if self.events_kind == "procEventoNFe":
                return f'<docZip NSU="{nsu15(nsu)}" schema="procEventoNFe_v1.00.xsd">{zipped(proc_evento(target, self.issuer))}</docZip>'
            return f'<docZip NSU="{nsu15(nsu)}" schema="resEvento_v1.01.xsd">{zipped(res_evento(target, self.issuer))}</docZip>'
        return f'<docZip NSU="{nsu15(nsu)}" schema="resNFe_v1.01.xsd">{zipped(res_nfe(nsu, self.key_of(nsu), self.issuer))}</docZip>'


def answer_xml(c_stat, motivo, ult, max_nsu, docs=""):
    lote = f"<loteDistDFeInt>{docs}</loteDistDFeInt>" if docs else ""
    return (f'<retDistDFeInt xmlns="{NS}" versao="1.01"><tpAmb>1</tpAmb><verAplic>1.7.6</verAplic>'
            f"<cStat>{c_stat}</cStat><xMotivo>{motivo}</xMotivo><dhResp>2024-05-20T10:11:12-03:00</dhResp>"
            f"<ultNSU>{nsu15(ult)}</ultNSU><maxNSU>{nsu15(max_nsu)}</maxNSU>{lote}</retDistDFeInt>")


def first(pattern, text):
    m = re.search(pattern, text)
    return m.group(1) if m else None


def party_id(text):
    """A request's or an event's CPF/CNPJ as the feeds are named: 11 characters for a CPF, 14 for a CNPJ."""
    return text.lstrip("0").rjust(14 if len(text) > 11 else 11, "0")


def schema_errors(xsd, xml):
    """xmllint's verdict on xml against the schema: None when valid, else its messages."""
    with tempfile.NamedTemporaryFile("wb", suffix=".xml", delete=False) as f:
        f.write(xml.encode("utf-8"))
        name = f.name
    try:
        p = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", xsd, name], capture_output=True, timeout=60)
        return None if p.returncode == 0 else (p.stdout + p.stderr).decode("utf-8", "replace").replace(name, "distDFeInt")
    finally:
        os.unlink(name)


class Emulator:
    def __init__(self, config, context):
        self.context = context
        self.page = int(config.get("page", 50))
        self.parties = {k: Party(v) for k, v in config.get("parties", {}).items()}
        self.lose = {int(x["request"]): x for x in config.get("lose", [])}
        self.dist_requests = 0
        self.schema = config.get("schema")
        context.shared.setdefault("dfe", self)

    def party(self, digits):
        return self.parties.setdefault(digits, Party({}))

    def hand_out_full(self, author, key, data):
        p = self.party(party_id(author))
        if any(k == key for k, _ in p.extra):
            return
        if p.count == 0 and not p.extra:
            p.first = 1
        p.extra.append((key, data))

    def blocked(self, p, now, motivo):
        p.blocked_until = now + HOUR
        returned = p.returned if p.returned is not None else 0
        return answer_xml(656, motivo, returned, 0)

    def answer(self, service, body, peer):
        if service != "distribution":
            return None
        text = body.decode("utf-8", "replace")
        if self.schema:
            message = first(r"(<distDFeInt\b.*</distDFeInt>)", text) or ""
            errors = schema_errors(self.schema, message)
            if errors is not None:
                return {"wrap": True, "body": answer_xml(215, "Rejeição: Falha no schema XML " + errors.strip().replace("<", "(")[:200], 0, 0)}
        if "<consChNFe>" in text:
            return None
        p = self.party(party_id(first(r"<CNPJ>" + PARTY + "</CNPJ>", text) or first(r"<CPF>(\d+)</CPF>", text) or ""))
        now = self.context.now()
        lost = None
        if "<consNSU>" in text:
            xml = self.single(p, int(first(r"<NSU>(\d+)</NSU>", text) or 0), now)
        else:
            self.dist_requests += 1
            lost = self.lose.get(self.dist_requests)
            xml = self.by_last(p, int(first(r"<ultNSU>(\d+)</ultNSU>", text) or 0), now)
        result = {"wrap": True, "body": xml}
        if lost:
            if lost.get("delay_ms"):
                result["delay_ms"] = lost["delay_ms"]
            if lost.get("close"):
                result["close"] = True
            if lost.get("garble"):
                result["body"] = xml[: len(xml) // 2]
        return result

    def by_last(self, p, ult, now):
        if now < p.blocked_until:
            return self.blocked(p, now, "Rejeição: Consumo Indevido (Deve ser aguardado 1 hora para efetuar nova solicitação caso não existam mais documentos a serem pesquisados. Tente após 1 hora)")
        if now < p.quiet_until:
            return self.blocked(p, now, "Rejeição: Consumo Indevido (Deve ser aguardado 1 hora para efetuar nova solicitação caso não existam mais documentos a serem pesquisados. Tente após 1 hora)")
        if p.returned is not None and ult != p.returned:
            return self.blocked(p, now, "Rejeição: Consumo Indevido (Deve ser utilizado o ultNSU nas solicitações subsequentes. Tente após 1 hora)")
        start = max(ult + 1, p.first)
        end = min(start + self.page - 1, p.max_nsu)
        if not p.max_nsu or start > p.max_nsu:
            p.returned = max(ult, p.max_nsu)
            p.quiet_until = now + HOUR
            return answer_xml(137, "Nenhum documento localizado", p.returned, p.max_nsu)
        docs = "".join(p.doc_zip(n) for n in range(start, end + 1))
        p.returned = end
        if end == p.max_nsu:
            p.quiet_until = now + HOUR
        return answer_xml(138, "Documento(s) localizado(s)", end, p.max_nsu, docs)

    def single(self, p, nsu, now):
        if now < p.blocked_until:
            return self.blocked(p, now, "Rejeição: Consumo Indevido (Tente após 1 hora)")
        p.singles = [t for t in p.singles if t > now - HOUR]
        if len(p.singles) >= SINGLE_BUDGET:
            return self.blocked(p, now, "Rejeição: Consumo Indevido (Limite de 20 consultas por hora excedido. Tente após 1 hora)")
        p.singles.append(now)
        if nsu < p.expired_below:
            return answer_xml(632, "Rejeição: Solicitação fora de prazo, a NSU solicitada tem mais de 3 meses", nsu, p.max_nsu)
        if not p.has(nsu):
            return answer_xml(137, "Nenhum documento localizado", nsu, p.max_nsu)
        return answer_xml(138, "Documento localizado", nsu, p.max_nsu, p.doc_zip(nsu))
