#!/usr/bin/python3
"""HTTPS stand-in for the tax authority portal's public full query, for the portal window's tests.

    portal_stand_in.py --cert server.crt --key server.key --pages DIR --captcha TEXT [--tipo-conteudo CODE]

Listens on 127.0.0.1, on a port the OS chooses, and prints that port (digits only) as the first line
of its standard output once it accepts connections. Stops when its standard input closes, or on SIGTERM.

Pages (paths and query keys as the portal's):
  GET  /portal/consultaRecaptcha.aspx?tipoConsulta=completa&tipoConteudo=CODE
       the query form: key field, challenge field, submit button (the portal's names), and the
       challenge image /portal/captcha.svg showing TEXT
  POST /portal/consultaRecaptcha.aspx
       wrong challenge: the form again with "Código da Imagem inválido. Tente novamente.";
       a key with DIR/<key>.html: 302 to /portal/consultaCompleta.aspx?tipoConteudo=CODE (the result);
       a key with DIR/<key>.view: 302 to /portal/visualizacaoNFe/completa/Default.aspx (the full view,
       whose printable version /PORTAL/visualizacaoNFe/completa/impressao.aspx serves DIR/<key>.view);
       any other key: 302 to /portal/inexistente_completa.aspx
Every request line is logged on standard error.
"""
import argparse
import html
import http.server
import os
import re
import ssl
import sys
import threading
import urllib.parse

KEY_FIELD = "ctl00$ContentPlaceHolder1$txtChaveAcessoCompleta"
KEY_ID = "ctl00_ContentPlaceHolder1_txtChaveAcessoCompleta"
CAPTCHA_FIELD = "ctl00$ContentPlaceHolder1$txtCaptcha"
SUBMIT = "ctl00$ContentPlaceHolder1$btnConsultar"


def form_page(tipo, message=""):
    return f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Consulta da NF-e</title></head>
<body>
<form method="post" action="/portal/consultaRecaptcha.aspx?tipoConsulta=completa&amp;tipoConteudo={html.escape(urllib.parse.quote(tipo))}" id="aspnetForm">
<h1>Consulta Completa</h1>
<p id="erro">{html.escape(message)}</p>
<label>Chave de Acesso</label>
<input name="{KEY_FIELD}" id="{KEY_ID}" type="text" maxlength="54">
<img id="imgCaptcha" src="/portal/captcha.svg" alt="imagem">
<input name="{CAPTCHA_FIELD}" id="ctl00_ContentPlaceHolder1_txtCaptcha" type="text">
<input type="submit" name="{SUBMIT}" id="ctl00_ContentPlaceHolder1_btnConsultar" value="Continuar">
</form>
</body></html>"""


def captcha_svg(text):
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="160" height="50">
<rect width="160" height="50" fill="#eee"/><text x="20" y="35" font-size="28" font-family="monospace">{html.escape(text)}</text>
</svg>"""


NOT_FOUND = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>NF-e inexistente</title></head>
<body><p>NF-e INEXISTENTE na base nacional.</p></body></html>"""

FULL_VIEW = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>Visualização</title></head>
<body><a href="/PORTAL/visualizacaoNFe/completa/impressao.aspx">Imprimir</a></body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))
        sys.stderr.flush()

    def send(self, status, body=b"", content_type="text/html; charset=utf-8", headers=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location, cookie=None):
        headers = {"Location": location}
        if cookie is not None:
            headers["Set-Cookie"] = f"consulta={cookie}; Path=/; Secure; HttpOnly"
        self.send(302, b"", headers=headers)

    def cookie_key(self):
        m = re.search(r"consulta=(\d{44})", self.headers.get("Cookie", ""))
        return m.group(1) if m else None

    def page_file(self, key, ext):
        if key is None:
            return None
        path = os.path.join(self.server.pages, key + ext)
        return path if os.path.isfile(path) else None

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        if path == "/portal/consultaRecaptcha.aspx":
            self.send(200, form_page(query.get("tipoConteudo", [self.server.tipo])[0]))
        elif path == "/portal/captcha.svg":
            self.send(200, captcha_svg(self.server.captcha), "image/svg+xml")
        elif path == "/portal/consultaCompleta.aspx":
            f = self.page_file(self.cookie_key(), ".html")
            if f is None:
                self.redirect("/portal/inexistente_completa.aspx")
            else:
                with open(f, "rb") as fh:
                    self.send(200, fh.read())
        elif path == "/portal/visualizacaoNFe/completa/Default.aspx":
            self.send(200, FULL_VIEW)
        elif path == "/PORTAL/visualizacaoNFe/completa/impressao.aspx":
            f = self.page_file(self.cookie_key(), ".view")
            if f is None:
                self.send(404, "nada")
            else:
                with open(f, "rb") as fh:
                    self.send(200, fh.read())
        elif path == "/portal/inexistente_completa.aspx":
            self.send(200, NOT_FOUND)
        else:
            self.send(404, "nada")

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length", "0") or 0)
        if length > 65536:
            self.send(413, "grande demais")
            return
        form = urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8", "replace"))
        if url.path != "/portal/consultaRecaptcha.aspx":
            self.send(404, "nada")
            return
        key = re.sub(r"\D", "", form.get(KEY_FIELD, [""])[0])
        answer = form.get(CAPTCHA_FIELD, [""])[0].strip()
        sys.stderr.write(f"query key={key} captcha={answer}\n")
        if answer.upper() != self.server.captcha.upper():
            self.send(200, form_page(self.server.tipo, "Código da Imagem inválido. Tente novamente."))
        elif self.page_file(key, ".html"):
            self.redirect("/portal/consultaCompleta.aspx?tipoConteudo=" + urllib.parse.quote(self.server.tipo, safe=""), key)
        elif self.page_file(key, ".view"):
            self.redirect("/portal/visualizacaoNFe/completa/Default.aspx", key)
        else:
            self.redirect("/portal/inexistente_completa.aspx", key)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--pages", required=True)
    ap.add_argument("--captcha", required=True)
    ap.add_argument("--tipo-conteudo", default="7PhJ+gAVw2g=")
    args = ap.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.pages = args.pages
    server.captcha = args.captcha
    server.tipo = args.tipo_conteudo
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            server.shutdown()

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
