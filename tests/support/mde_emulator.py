"""Stand-in for the national event reception service (recipient manifestation) and for the
distribution service's query by access key, keeping what the real services check.

Loaded by soap_test_server.py from a case's "_emulators" list:

    {"module": "mde_emulator",
     "ca": "/abs/ca.crt",                      # every event signature must verify against it
     "schemas": "/abs/Schemas_NF-e/NFe",       # the batch must validate (envEvento_v1.00.xsd: the generic event of 2026, whose key and Id take letters)
     "reject": {"KEY": [650, "Rejeição: ..."]},  # events of these keys are refused with that code
     "batch_reject": [999, "Rejeição: ..."],     # optional: every batch refused with that code
     "notes": {"KEY": "/abs/nfeProc.xml"},       # full documents by key (for consChNFe)
     "signer": {"key": "/abs/issuer.key", "cert": "/abs/issuer.crt"},  # signs the notes once (their
                                                 # Signature template) before they are handed out
     "signers": {"KEY": {"key": ..., "cert": ...}},  # another issuer's certificate for these notes
     "manifested": [["11222333000181", "KEY"]]}  # keys manifested before the server started

Event service ("event"): the SOAP body's envEvento is validated with xmllint against the published
manifestation schema; a failure is answered with batch cStat 215. Each evento is then checked with
xmlsec1 --verify against "ca"; a signature that does not verify is answered with batch cStat 297.
Otherwise the batch is 128 and each event gets: the code of "reject" for its key; 573 when the
same author already registered the same type and sequence for the key; else 135, with a protocol
number. Registered Ciência (210210) and Confirmação (210200) make the key available by key.

Distribution service ("distribution"), consChNFe only (other queries are left to the next emulator):
633 until the asking party manifested the key with Ciência or Confirmação, then 138 with the key's
procNFe from "notes" (137 when the case has no document for it). Key queries share the single-query
budget of 20 an hour with consNSU: with dfe_emulator loaded, its party state is used, and a key of
"notes" registered with Ciência or Confirmação joins the author's feed there as a procNFe.

The shared dict gets "mde": this object; its "sent" list holds every (author, key, tpEvento, cStat).
"""

import base64
import gzip
import os
import re
import subprocess
import tempfile
import time

NS = "http://www.portalfiscal.inf.br/nfe"
HOUR = 3600.0
SINGLE_BUDGET = 20
VISIBLE = {"210210", "210200"}
# Since July 2026 a CNPJ may have upper-case letters in its first 12 characters, and so may the
# issuer's field of an access key.
CNPJ = r"<CNPJ>([0-9A-Z]+)</CNPJ>"
KEY = r"<chNFe>([0-9A-Z]+)</chNFe>"
DESC = {"210200": "Confirmacao da Operacao", "210210": "Ciencia da Operacao",
        "210220": "Desconhecimento da Operacao", "210240": "Operacao nao Realizada"}


def first(pattern, text):
    m = re.search(pattern, text, re.S)
    return m.group(1) if m else None


def run(args, data):
    with tempfile.NamedTemporaryFile("wb", suffix=".xml", delete=False) as f:
        f.write(data)
        name = f.name
    try:
        p = subprocess.run(args + [name], capture_output=True, timeout=60)
        return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace")
    finally:
        os.unlink(name)


def dh_reg():
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(time.time() - 3 * 3600)) + "-03:00"


class Emulator:
    def __init__(self, config, context):
        self.context = context
        self.ca = config.get("ca")
        self.schemas = config.get("schemas")
        self.reject = {k: v for k, v in config.get("reject", {}).items()}
        self.batch_reject = config.get("batch_reject")
        self.notes = dict(config.get("notes", {}))
        self.signer = config.get("signer")
        self.signers = dict(config.get("signers", {}))
        self.signed = {}
        self.registered = set()      # (author, key, tpEvento, nSeq)
        self.manifested = {(a.lstrip("0"), k) for a, k in config.get("manifested", [])}
        self.sent = []
        self.protocol = 891000000000000
        self.singles = {}            # party -> times, when dfe_emulator is not loaded
        self.blocked = {}
        context.shared["mde"] = self

    # ---- event reception

    def ret_env(self, c_stat, motivo, events=""):
        return (f'<retEnvEvento xmlns="{NS}" versao="1.00"><idLote>1</idLote><tpAmb>1</tpAmb>'
                f"<verAplic>AN_EMUL_1.0</verAplic><cOrgao>91</cOrgao><cStat>{c_stat}</cStat>"
                f"<xMotivo>{motivo}</xMotivo>{events}</retEnvEvento>")

    def ret_evento(self, author, key, tp, seq, c_stat, motivo):
        self.protocol += 1
        who = "CNPJDest" if len(author) == 14 else "CPFDest"
        prot = f"<nProt>{self.protocol}</nProt>" if c_stat == 135 else ""
        return (f'<retEvento versao="1.00"><infEvento Id="ID{self.protocol}"><tpAmb>1</tpAmb>'
                f"<verAplic>AN_EMUL_1.0</verAplic><cOrgao>91</cOrgao><cStat>{c_stat}</cStat>"
                f"<xMotivo>{motivo}</xMotivo><chNFe>{key}</chNFe><tpEvento>{tp}</tpEvento>"
                f"<xEvento>{DESC.get(tp, 'Evento')}</xEvento><nSeqEvento>{seq}</nSeqEvento>"
                f"<{who}>{author}</{who}><dhRegEvento>{dh_reg()}</dhRegEvento>{prot}</infEvento></retEvento>")

    def event(self, text):
        env = first(r"(<envEvento\b.*</envEvento>)", text)
        if env is None:
            return self.ret_env(215, "Rejeição: Falha no schema XML (envEvento ausente)")
        if self.batch_reject:
            return self.ret_env(self.batch_reject[0], self.batch_reject[1])
        if self.schemas:
            code, out = run(["xmllint", "--noout", "--nonet", "--schema",
                             os.path.join(self.schemas, "envEvento_v1.00.xsd")], env.encode("utf-8"))
            if code != 0:
                return self.ret_env(215, "Rejeição: Falha no schema XML " + out.strip().replace("<", "(")[:200])
        eventos = re.findall(r"<evento\b[^>]*>.*?</evento>", env, re.S)
        if self.ca:
            for ev in eventos:
                standalone = re.sub(r"^<evento\b", f'<evento xmlns="{NS}"', ev, count=1)
                code, out = run(["xmlsec1", "--verify", "--id-attr:Id", f"{NS}:infEvento", "--trusted-pem", self.ca],
                                standalone.encode("utf-8"))
                if code != 0:
                    return self.ret_env(297, "Rejeição: Assinatura difere do calculado")
        answers = ""
        for ev in eventos:
            key = first(KEY, ev)
            tp = first(r"<tpEvento>(\d+)</tpEvento>", ev)
            seq = first(r"<nSeqEvento>(\d+)</nSeqEvento>", ev)
            author = first(CNPJ, ev) or first(r"<CPF>(\d+)</CPF>", ev)
            mark = (author, key, tp, seq)
            if key in self.reject:
                c_stat, motivo = self.reject[key]
            elif mark in self.registered:
                c_stat, motivo = 573, "Rejeição: Duplicidade de Evento"
            else:
                c_stat, motivo = 135, "Evento registrado e vinculado a NF-e"
                self.registered.add(mark)
                if tp in VISIBLE:
                    self.manifested.add((author.lstrip("0"), key))
                    dfe = self.context.shared.get("dfe")
                    if dfe is not None and key in self.notes:
                        dfe.hand_out_full(author, key, lambda k=key: self.document(k))
            self.sent.append((author, key, tp, c_stat))
            answers += self.ret_evento(author, key, tp, seq, c_stat, motivo)
        return self.ret_env(128, "Lote de evento processado", answers)

    # ---- distribution by key

    def budget_exceeded(self, party, now):
        dfe = self.context.shared.get("dfe")
        if dfe is not None:
            p = dfe.party(party.rjust(14 if len(party) > 11 else 11, "0"))
            if now < p.blocked_until:
                return True
            p.singles = [t for t in p.singles if t > now - HOUR]
            if len(p.singles) >= SINGLE_BUDGET:
                p.blocked_until = now + HOUR
                return True
            p.singles.append(now)
            return False
        if now < self.blocked.get(party, 0.0):
            return True
        times = [t for t in self.singles.get(party, []) if t > now - HOUR]
        if len(times) >= SINGLE_BUDGET:
            self.blocked[party] = now + HOUR
            self.singles[party] = times
            return True
        self.singles[party] = times + [now]
        return False

    def document(self, key):
        if key in self.signed:
            return self.signed[key]
        path = self.notes.get(key)
        if not path:
            return None
        with open(path, "rb") as f:
            data = f.read()
        signer = self.signers.get(key, self.signer)
        if signer:
            with tempfile.NamedTemporaryFile(suffix=".xml", delete=False) as out_file:
                out_name = out_file.name
            try:
                code, out = run(["xmlsec1", "--sign", "--privkey-pem", signer["key"] + "," + signer["cert"],
                                 "--id-attr:Id", f"{NS}:infNFe", "--output", out_name], data)
                if code != 0:
                    raise RuntimeError("xmlsec1 --sign failed: " + out)
                with open(out_name, "rb") as f:
                    data = f.read()
            finally:
                os.unlink(out_name)
        self.signed[key] = data
        return data

    def dist(self, c_stat, motivo, docs=""):
        lote = f"<loteDistDFeInt>{docs}</loteDistDFeInt>" if docs else ""
        return (f'<retDistDFeInt xmlns="{NS}" versao="1.01"><tpAmb>1</tpAmb><verAplic>AN_EMUL_1.0</verAplic>'
                f"<cStat>{c_stat}</cStat><xMotivo>{motivo}</xMotivo><dhResp>{dh_reg()}</dhResp>{lote}</retDistDFeInt>")

    def by_key(self, text):
        party = (first(CNPJ, text) or first(r"<CPF>(\d+)</CPF>", text) or "").lstrip("0")
        key = first(KEY, text)
        if self.budget_exceeded(party, self.context.now()):
            return self.dist(656, "Rejeição: Consumo Indevido (Limite de 20 consultas por hora excedido. Tente após 1 hora)")
        if (party, key) not in self.manifested:
            return self.dist(633, "Rejeição: NF-e indisponível para download devido a ausência de Manifestação do Destinatário")
        data = self.document(key)
        if data is None:
            return self.dist(137, "Nenhum documento localizado")
        zipped = base64.b64encode(gzip.compress(data)).decode("ascii")
        return self.dist(138, "Documento localizado", f'<docZip NSU="000000000000001" schema="procNFe_v4.00.xsd">{zipped}</docZip>')

    def answer(self, service, body, peer):
        text = body.decode("utf-8", "replace")
        if service == "event":
            return {"wrap": True, "body": self.event(text)}
        if service == "distribution" and "<consChNFe>" in text:
            return {"wrap": True, "body": self.by_key(text)}
        return None
