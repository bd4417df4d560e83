#!/usr/bin/env python3
"""How long kvx-lsp takes to answer a change of a 5,000-line page with its
diagnostics: the real program over pipes, as an editor drives it.

    bench/lsp_change.py [BINDIR]        (default: build/bin)

Opens a generated page (defs, calls, loops, output, an include), then sends
changes that alternately break and mend one line, and times each from the
change's last byte to the publishDiagnostics that answers it."""
import json, os, statistics, subprocess, sys, tempfile, time

LINES = 5000
CHANGES = 30


def page():
    lines = ['<include "part.html">']
    n = 0
    while len(lines) < LINES - 1:
        lines += [
            '<def row%d cell n=1><tr><td><? cell html></td><td><? n * 2></td></tr></def>' % n,
            '<if n > %d><row%d cell="a%d" n=%d><elsif n == 0>none<else><b>other</b></if>' % (n, n, n, n),
            '<for i=1 to 10><? i + %d> <? substring("abcdef", 1, 3)></for>' % n,
            '<p class="x<? %d>">text with an attribute and an &amp; entity</p>' % n,
        ]
        n += 1
    lines.append('<? 1 + 2>')
    return '\n'.join(lines[:LINES]) + '\n'


class Client:
    def __init__(self, program, home):
        self.process = subprocess.Popen([program, '--home', home], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def send(self, message):
        body = json.dumps(message).encode()
        self.process.stdin.write(b'Content-Length: %d\r\n\r\n' % len(body) + body)
        self.process.stdin.flush()

    def receive(self):
        length = None
        while True:
            line = self.process.stdout.readline()
            if line in (b'\r\n', b''):
                break
            name, _, value = line.decode().partition(':')
            if name.lower() == 'content-length':
                length = int(value)
        return json.loads(self.process.stdout.read(length))

    def until(self, test):
        while True:
            message = self.receive()
            if test(message):
                return message


def main():
    bindir = sys.argv[1] if len(sys.argv) > 1 else 'build/bin'
    with tempfile.TemporaryDirectory() as site:
        home = os.path.join(site, 'home')
        os.mkdir(home)
        open(os.path.join(home, 'korvex.ini'), 'w').write('')
        open(os.path.join(site, 'korvex.ini'), 'w').write('include=.\n')
        open(os.path.join(site, 'part.html'), 'w').write('<def shared x><? x></def>\n')
        path = os.path.join(site, 'big.kvx')
        text = page()
        open(path, 'w').write(text)
        uri = 'file://' + path
        client = Client(os.path.join(bindir, 'kvx-lsp'), home)
        client.send({'jsonrpc': '2.0', 'id': 1, 'method': 'initialize', 'params': {'capabilities': {}}})
        client.until(lambda m: m.get('id') == 1)
        client.send({'jsonrpc': '2.0', 'method': 'initialized', 'params': {}})
        is_ours = lambda m: m.get('method') == 'textDocument/publishDiagnostics' and m['params']['uri'] == uri
        start = time.perf_counter()
        client.send({'jsonrpc': '2.0', 'method': 'textDocument/didOpen',
                     'params': {'textDocument': {'uri': uri, 'languageId': 'kvx', 'version': 1, 'text': text}}})
        client.until(is_ours)
        opened = (time.perf_counter() - start) * 1000
        times = []
        for version in range(2, CHANGES + 2):
            broken = version % 2 == 0
            line = LINES // 2
            change = {'range': {'start': {'line': line, 'character': 0}, 'end': {'line': line, 'character': 0}},
                      'text': '<? 1 + >' if broken else ''}
            if not broken:
                change['range']['end']['character'] = len('<? 1 + >')
            start = time.perf_counter()
            client.send({'jsonrpc': '2.0', 'method': 'textDocument/didChange',
                         'params': {'textDocument': {'uri': uri, 'version': version}, 'contentChanges': [change]}})
            answer = client.until(is_ours)
            times.append((time.perf_counter() - start) * 1000)
            if bool(answer['params']['diagnostics']) != broken:
                sys.exit('unexpected diagnostics: %s' % answer)
        client.send({'jsonrpc': '2.0', 'id': 2, 'method': 'shutdown'})
        client.until(lambda m: m.get('id') == 2)
        client.send({'jsonrpc': '2.0', 'method': 'exit'})
        client.process.wait()
        print('kvx-lsp, a %d-line page (%d bytes): open %.1f ms; change to diagnostics over %d changes: '
              'median %.1f ms, max %.1f ms' % (LINES, len(text), opened, CHANGES, statistics.median(times), max(times)))


if __name__ == '__main__':
    main()
