#!/usr/bin/env python3
"""How long kvx-lsp takes to answer changes of a page with its diagnostics:
the real program over pipes, as an editor drives it.

    bench/lsp_change.py [BINDIR]        (default: build/bin)

Each case opens a generated page (defs, calls, loops, output, an include).
The change case sends changes of a 5,000-line page that alternately break
and mend one line, one at a time, and times each from the change's last
byte to the publishDiagnostics that answers it. The burst case sends 50
changes of a 20,000-line page back to back, as typing does, the last of
them breaking a line, and a hover right after: it times the hover's answer
and the diagnostics of the last change, from the last change's last byte."""
import json, os, statistics, subprocess, sys, tempfile, time

CHANGE_LINES = 5000
CHANGES = 30
BURST_LINES = 20000
BURST = 50


def page(count):
    lines = ['<include "part.html">']
    n = 0
    while len(lines) < count - 1:
        lines += [
            '<def row%d cell n=1><tr><td><? cell html></td><td><? n * 2></td></tr></def>' % n,
            '<if n > %d><row%d cell="a%d" n=%d><elsif n == 0>none<else><b>other</b></if>' % (n, n, n, n),
            '<for i=1 to 10><? i + %d> <? substring("abcdef", 1, 3)></for>' % n,
            '<p class="x<? %d>">text with an attribute and an &amp; entity</p>' % n,
        ]
        n += 1
    lines.append('<? 1 + 2>')
    return '\n'.join(lines[:count]) + '\n'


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


def insertion(line, text):
    return {'range': {'start': {'line': line, 'character': 0}, 'end': {'line': line, 'character': 0}}, 'text': text}


class Session:
    """kvx-lsp on a site with one page of `lines` lines, opened."""

    def __init__(self, bindir, site, lines):
        home = os.path.join(site, 'home')
        os.makedirs(home, exist_ok=True)
        open(os.path.join(home, 'korvex.ini'), 'w').write('')
        open(os.path.join(site, 'korvex.ini'), 'w').write('include=.\n')
        open(os.path.join(site, 'part.html'), 'w').write('<def shared x><? x></def>\n')
        path = os.path.join(site, 'big%d.kvx' % lines)
        self.text = page(lines)
        open(path, 'w').write(self.text)
        self.uri = 'file://' + path
        self.client = Client(os.path.join(bindir, 'kvx-lsp'), home)
        self.client.send({'jsonrpc': '2.0', 'id': 1, 'method': 'initialize', 'params': {'capabilities': {}}})
        self.client.until(lambda m: m.get('id') == 1)
        self.client.send({'jsonrpc': '2.0', 'method': 'initialized', 'params': {}})
        start = time.perf_counter()
        self.client.send({'jsonrpc': '2.0', 'method': 'textDocument/didOpen',
                          'params': {'textDocument': {'uri': self.uri, 'languageId': 'kvx', 'version': 1,
                                                      'text': self.text}}})
        self.until_diagnostics()
        self.opened = (time.perf_counter() - start) * 1000
        self.version = 1

    def ours(self, message):
        return message.get('method') == 'textDocument/publishDiagnostics' and message['params']['uri'] == self.uri

    def until_diagnostics(self):
        return self.client.until(self.ours)

    def change(self, change):
        self.version += 1
        self.client.send({'jsonrpc': '2.0', 'method': 'textDocument/didChange',
                          'params': {'textDocument': {'uri': self.uri, 'version': self.version},
                                     'contentChanges': [change]}})

    def close(self):
        self.client.send({'jsonrpc': '2.0', 'id': 2, 'method': 'shutdown'})
        self.client.until(lambda m: m.get('id') == 2)
        self.client.send({'jsonrpc': '2.0', 'method': 'exit'})
        self.client.process.wait()


def change_case(bindir, site):
    session = Session(bindir, site, CHANGE_LINES)
    times = []
    line = CHANGE_LINES // 2
    for i in range(CHANGES):
        broken = i % 2 == 0
        change = insertion(line, '<? 1 + >' if broken else '')
        if not broken:
            change['range']['end']['character'] = len('<? 1 + >')
        start = time.perf_counter()
        session.change(change)
        answer = session.until_diagnostics()
        times.append((time.perf_counter() - start) * 1000)
        if bool(answer['params']['diagnostics']) != broken:
            sys.exit('unexpected diagnostics: %s' % answer)
    session.close()
    print('change: a %d-line page (%d bytes): open %.1f ms; change to diagnostics over %d changes: '
          'median %.1f ms, max %.1f ms' % (CHANGE_LINES, len(session.text), session.opened, CHANGES,
                                            statistics.median(times), max(times)))


def burst_case(bindir, site):
    session = Session(bindir, site, BURST_LINES)
    typed, broken = BURST_LINES // 3, 2 * BURST_LINES // 3
    for _ in range(BURST - 1):
        session.change(insertion(typed, 'x'))
    session.change(insertion(broken, '<? 1 + >'))
    start = time.perf_counter()
    session.client.send({'jsonrpc': '2.0', 'id': 3, 'method': 'textDocument/hover',
                         'params': {'textDocument': {'uri': session.uri}, 'position': {'line': 2, 'character': 2}}})
    answered = diagnosed = None
    while answered is None or diagnosed is None:
        message = session.client.receive()
        now = (time.perf_counter() - start) * 1000
        if message.get('id') == 3:
            answered = now
        elif session.ours(message) and any(d['range']['start']['line'] == broken
                                           for d in message['params']['diagnostics']):
            diagnosed = now
    session.close()
    print('burst: a %d-line page (%d bytes): open %.1f ms; %d changes back to back, then a hover: '
          'the hover answered after %.1f ms, the last change\'s diagnostics after %.1f ms'
          % (BURST_LINES, len(session.text), session.opened, BURST, answered, diagnosed))


def main():
    bindir = sys.argv[1] if len(sys.argv) > 1 else 'build/bin'
    with tempfile.TemporaryDirectory() as site:
        change_case(bindir, site)
        burst_case(bindir, site)


if __name__ == '__main__':
    main()
