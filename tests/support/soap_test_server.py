#!/usr/bin/python3
"""HTTPS stand-in for the tax authority's SOAP services, for the tests.

    soap_test_server.py --case CASE --cert server.crt --key server.key --ca ca.crt --record DIR

Listens on 127.0.0.1, on a port the OS chooses, and prints that port (digits only) as the first
line of its standard output once it accepts connections. TLS 1.2 or newer; the client must present
a certificate issued by --ca (CERT_REQUIRED): any other client is refused during the handshake and
nothing is recorded for it. Stops on SIGTERM, or when its standard input closes (unless
--ignore-stdin is given: then run it with input from /dev/null and stop it with SIGTERM).

Case format
-----------
CASE is a JSON file, or a folder holding "case.json". Its top-level keys name services; a request
goes to the service named by the first segment of its path (https://127.0.0.1:PORT/status/SP goes
to "status"). The conventional names are "distribution", "event" and "status"; any other name may
be used (e.g. the target of a redirect). Keys starting with "_" are not services: "_base" names the folder
that body_file names resolve against (default: the case file's folder). Each service holds a list of answers, used one per request
in order; when the list runs out, the last answer is repeated. A request for a service the case
does not name is answered 404.

Each answer is an object; every field is optional:

    "status":    HTTP status (default 200)
    "reason":    reason phrase (default the standard one)
    "body":      the answer text
    "body_file": file holding the answer text, relative to the case file's folder
    "wrap":      true, or a result element name: put the body (its XML declaration removed) into a
                 SOAP 1.2 envelope inside the service's result element. true picks the element by
                 service: distribution nfeDistDFeInteresseResponse/nfeDistDFeInteresseResult,
                 event nfeRecepcaoEventoNFResult, status nfeResultMsg (others: nfeResultMsg)
    "prefix":    with "wrap": write the result element with this namespace prefix (e.g. "ns2")
    "delay_ms":  wait this long before answering (a time-out case)
    "location":  a Location header (a redirect when "status" is 301, 302, 303 or 307)
    "headers":   more headers, {"Name": "value"}
    "content_type": default "application/soap+xml; charset=utf-8"
    "close":     true: close the connection without answering

Example (folder "batches/case.json"):

    {"distribution": [
        {"wrap": true, "body_file": "ret138_a.xml"},
        {"wrap": true, "body_file": "ret137.xml"}],
     "status": [{"status": 307, "location": "/moved/SP"}],
     "moved":  [{"wrap": true, "prefix": "ns2", "body": "<retConsSitNFe .../>"}]}

Emulated services
-----------------
"_emulators" lists stateful stand-ins that answer like the real services instead of a script:

    "_emulators": [{"module": "dfe_emulator", ...its own settings...}]

Each names a Python module beside this script holding a class Emulator(config, context) with a method
answer(service, body, peer) that returns an answer object (as above) or None to let the next
emulator, then the script, answer. context.now() is the server's clock: the real time plus the
seconds written in the file "clock_offset" of the --record folder (a test moves the service's hour
forward by rewriting it); context.shared is one dict all emulators share; context.folder is the case's
folder. peer is the client certificate as ssl.getpeercert() gives it.

Recording
---------
Every request that passed the handshake is written to the --record folder as
"NNNN-SERVICE.http" (NNNN counting from 0001): the request line, the headers in the order they
arrived ("Name: value"), an empty line and the body, byte for byte (CRLF line ends). The file
appears complete (written under another name, then renamed) before the answer is sent.
"""

import argparse
import http.server
import importlib
import json
import os
import signal
import socketserver
import ssl
import sys
import threading
import time

WSDL = "http://www.portalfiscal.inf.br/nfe/wsdl/"
DEFAULT_WRAP = {
    "distribution": ("nfeDistDFeInteresseResult", "NFeDistribuicaoDFe", "nfeDistDFeInteresseResponse"),
    "event": ("nfeRecepcaoEventoNFResult", "NFeRecepcaoEvento4", None),
    "status": ("nfeResultMsg", "NFeConsultaProtocolo4", None),
}


def strip_declaration(text):
    text = text.lstrip("\ufeff").lstrip()
    if text.startswith("<?xml"):
        end = text.find("?>")
        if end >= 0:
            text = text[end + 2:]
    return text


def envelope(service, body, wrap, prefix):
    element, wsdl, response = DEFAULT_WRAP.get(service, ("nfeResultMsg", "NFeConsultaProtocolo4", None))
    if isinstance(wrap, str):
        element, response = wrap, None
    ns = WSDL + wsdl
    p = prefix + ":" if prefix else ""
    decl = f'xmlns:{prefix}="{ns}"' if prefix else f'xmlns="{ns}"'
    inner = strip_declaration(body)
    if response:
        content = f"<{p}{response} {decl}><{p}{element}>{inner}</{p}{element}></{p}{response}>"
    else:
        content = f"<{p}{element} {decl}>{inner}</{p}{element}>"
    return ('<?xml version="1.0" encoding="utf-8"?>'
            '<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">'
            f"<soap:Body>{content}</soap:Body></soap:Envelope>")


class Context:
    def __init__(self, folder, record_dir):
        self.folder = folder
        self.record_dir = record_dir
        self.shared = {}

    def now(self):
        try:
            with open(os.path.join(self.record_dir, "clock_offset"), encoding="ascii") as f:
                offset = float(f.read().strip() or 0)
        except (OSError, ValueError):
            offset = 0.0
        return time.time() + offset


class Script:
    def __init__(self, path, record_dir):
        if os.path.isdir(path):
            path = os.path.join(path, "case.json")
        self.folder = os.path.dirname(os.path.abspath(path))
        with open(path, encoding="utf-8") as f:
            self.services = json.load(f)
        if "_base" in self.services:
            self.folder = os.path.join(self.folder, self.services["_base"])
        self.used = {}
        self.lock = threading.Lock()
        self.counter = 0
        self.context = Context(self.folder, record_dir)
        self.emulators = []
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        for config in self.services.get("_emulators", []):
            module = importlib.import_module(config["module"])
            self.emulators.append(module.Emulator(config, self.context))

    def emulated_answer(self, service, body, peer):
        with self.lock:
            for emulator in self.emulators:
                answer = emulator.answer(service, body, peer)
                if answer is not None:
                    return answer
        return None

    def next_answer(self, service):
        with self.lock:
            answers = self.services.get(service)
            if not answers:
                return None
            i = self.used.get(service, 0)
            self.used[service] = i + 1
            return answers[min(i, len(answers) - 1)]

    def next_number(self):
        with self.lock:
            self.counter += 1
            return self.counter

    def body_of(self, service, answer):
        if "body_file" in answer:
            with open(os.path.join(self.folder, answer["body_file"]), encoding="utf-8") as f:
                body = f.read()
        else:
            body = answer.get("body", "")
        if answer.get("wrap"):
            body = envelope(service, body, answer["wrap"], answer.get("prefix"))
        return body.encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KestaTestServer/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("soap_test_server: " + (fmt % args) + "\n")

    def service(self):
        path = self.path.split("?", 1)[0]
        parts = [p for p in path.split("/") if p]
        return parts[0] if parts else ""

    def record(self, service, body):
        folder = self.server.record_dir
        number = self.server.script.next_number()
        name = os.path.join(folder, f"{number:04d}-{service or 'root'}.http")
        lines = [self.requestline] + [f"{k}: {v}" for k, v in self.headers.items()]
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1", "replace") + body
        tmp = name + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, name)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        service = self.service()
        self.record(service, body)
        answer = self.server.script.emulated_answer(service, body, self.connection.getpeercert())
        if answer is None:
            answer = self.server.script.next_answer(service)
        if answer is None:
            answer = {"status": 404, "body": "no such service in this case"}
        if answer.get("delay_ms"):
            time.sleep(answer["delay_ms"] / 1000.0)
        if answer.get("close"):
            self.close_connection = True
            return
        payload = self.server.script.body_of(service, answer)
        try:
            self.send_response(int(answer.get("status", 200)), answer.get("reason"))
            self.send_header("Content-Type", answer.get("content_type", "application/soap+xml; charset=utf-8"))
            self.send_header("Content-Length", str(len(payload)))
            if answer.get("location"):
                self.send_header("Location", answer["location"])
            for k, v in answer.get("headers", {}).items():
                self.send_header(k, v)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
        except OSError:
            pass  # the client gave up (time-out cases)
        self.close_connection = True

    do_POST = handle_any
    do_GET = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            request.do_handshake()
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write(f"soap_test_server: handshake refused: {e}\n")
            try:
                request.close()
            except OSError:
                pass
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        sys.stderr.write(f"soap_test_server: error with {client_address}: {sys.exc_info()[1]}\n")


def main():
    parser = argparse.ArgumentParser(description="HTTPS SOAP test server")
    parser.add_argument("--case", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--ignore-stdin", action="store_true", help="do not stop when standard input closes")
    args = parser.parse_args()

    os.makedirs(args.record, exist_ok=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    context.load_verify_locations(args.ca)
    context.verify_mode = ssl.CERT_REQUIRED

    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.script = Script(args.case, args.record)
    server.record_dir = args.record

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    def watch_stdin():
        try:
            while sys.stdin.read(1):
                pass
        except (OSError, ValueError):
            pass
        stop()

    if not args.ignore_stdin:
        threading.Thread(target=watch_stdin, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()


if __name__ == "__main__":
    main()
