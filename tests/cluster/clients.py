#!/usr/bin/env python3
"""Clients of the cluster test, each with a session of its own, posting
increments through lb: each request names itself (an id), adds one to the
counter in its session and a row of its id to a table, in the page's one
transaction. At BREAK_AT seconds BREAK_COMMAND takes a host or a link away
(and MEND_COMMAND gives it back MEND_AFTER seconds later, when given);
clients go on sending (every request is one increment, so a failure is
simply followed by the next). Afterwards each client's session and rows are
read through the site and checked against what the clients were told:

  - a request answered with the page (200 and its text) is committed once;
  - a request answered with an error (korvexd's error page, or any status
    but 502 and 504) left nothing committed;
  - the rest (no answer, 502 or 504 from nginx) may have run or not;
  - the session counter equals the client's rows: no answered request lost
    its session write, and no failed one advanced it.

Prints the figures; exit status 0 when every check holds.
"""
import argparse
import http.client
import re
import subprocess
import sys
import threading
import time

REQUEST_ID = re.compile(r"[\w-]+\.\d+")

# nginx's own answers for a request whose outcome it cannot know.
UNKNOWN_STATUSES = (502, 504)


def request(host, method, fields, timeout):
    body = "&".join(f"{name}={value}" for name, value in fields.items())
    connection = http.client.HTTPConnection(host, 80, timeout=timeout)
    try:
        if method == "POST":
            connection.request("POST", "/count.kvx", body,
                               {"Content-Type": "application/x-www-form-urlencoded"})
        else:
            connection.request("GET", "/count.kvx?" + body)
        response = connection.getresponse()
        return response.status, response.read().decode(errors="replace")
    except (OSError, http.client.HTTPException) as error:
        return None, str(error)
    finally:
        connection.close()


# The page prints "found N ID..." (or "new 0" for a session it had to make):
# the session's counter and the ids of the client's rows; nothing else (an
# error page may follow what the page printed).
def page_text(status, body):
    words = body.split()
    if status != 200 or len(words) < 2 or words[0] not in ("found", "new") or not words[1].isdigit():
        return None
    if not all(REQUEST_ID.fullmatch(word) for word in words[2:]):
        return None
    return words[0], int(words[1]), set(words[2:])


class Client(threading.Thread):
    def __init__(self, host, key, deadline, timeout):
        super().__init__()
        self.host, self.key, self.deadline, self.timeout = host, key, deadline, timeout
        self.done, self.failed, self.unknown = set(), set(), set()
        self.pages = []  # the error pages, for the report

    def run(self):
        sequence = 0
        while time.time() < self.deadline:
            sequence += 1
            request_id = f"{self.key}.{sequence}"
            status, body = request(self.host, "POST", {"key": self.key, "add": 1, "id": request_id}, self.timeout)
            if page_text(status, body):
                self.done.add(request_id)
            elif status is None or status in UNKNOWN_STATUSES:
                self.unknown.add(request_id)
            else:
                self.failed.add(request_id)
                self.pages.append(f"{status} {re.sub(r'[0-9]+', 'N', ' '.join(body.split()))[:300]}")


# The session and rows of a key, read once the site answers again (its
# first requests after a cut may meet connections that died).
def state(host, key, timeout, attempts=1):
    for attempt in range(attempts):
        if attempt:
            time.sleep(0.5)
        found = page_text(*request(host, "GET", {"key": key, "add": 0}, timeout))
        if found:
            return found
    return None


def dead_host_figures(access_log, dead, since):
    """Requests begun after `since` that nginx sent to the dead host (first
    or once more), and how long after `since` the last of them began."""
    count, last = 0, since
    with open(access_log) as log:
        for line in log:
            fields = line.split(" ", 3)  # end time, duration, status, upstreams
            if len(fields) < 4:
                continue
            began = float(fields[0]) - float(fields[1])
            if began < since or dead not in fields[3]:
                continue
            count += 1
            last = max(last, began)
    return count, last - since


def check(client, found):
    """What is wrong with a client's outcome, given its session and rows."""
    if found is None or found[0] != "found":
        return [f"{client.key}: the next request did not find its session ({found})"]
    _, counter, rows = found
    problems = []
    if client.done - rows:
        problems.append(f"{client.key}: answered 200 but not committed: {sorted(client.done - rows)}")
    if client.failed & rows:
        problems.append(f"{client.key}: answered with an error but committed: {sorted(client.failed & rows)}")
    if counter != len(rows):
        problems.append(f"{client.key}: session counter {counter}, {len(rows)} rows committed")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--break-at", type=float, default=3)
    parser.add_argument("--break-command", required=True)
    parser.add_argument("--mend-after", type=float, help="seconds after the break")
    parser.add_argument("--mend-command")
    parser.add_argument("--access-log")
    parser.add_argument("--dead", help="the address of the host taken away")
    parser.add_argument("--name", required=True)
    parser.add_argument("--timeout", type=float, default=20)
    args = parser.parse_args()

    keys = [f"{args.name}-{i}" for i in range(args.clients)]
    for key in keys:
        if state(args.host, key, args.timeout) is None:
            print(f"{args.name}: the session of {key} could not be made")
            return 1
    start = time.time()
    clients = [Client(args.host, key, start + args.seconds, args.timeout) for key in keys]
    for c in clients:
        c.start()
    time.sleep(args.break_at)
    broken = time.time()
    subprocess.run(args.break_command, shell=True, check=True)
    if args.mend_command:
        time.sleep(args.mend_after)
        subprocess.run(args.mend_command, shell=True, check=True)
    for c in clients:
        c.join()

    problems = []
    for c in clients:
        problems += check(c, state(args.host, c.key, args.timeout, attempts=10))
    done = sum(len(c.done) for c in clients)
    failed = sum(len(c.failed) for c in clients)
    unknown = sum(len(c.unknown) for c in clients)
    print(f"{args.name}: {done + failed + unknown} requests from {args.clients} clients in {args.seconds:g} s: "
          f"{done} answered 200, {failed} answered with an error, {unknown} with an unknown outcome (no answer, "
          f"502 or 504)")
    print(f"{args.name}: every answered request counted once, every error leaving nothing, every session "
          f"counter its rows, every session found: {'no' if problems else 'yes'}")
    if args.dead:
        sent, span = dead_host_figures(args.access_log, args.dead, broken)
        print(f"{args.name}: after the break, nginx sent {args.dead} {sent} more requests, the last {span:.2f} s later")
    pages = {}
    for c in clients:
        for p in c.pages:
            pages[p] = pages.get(p, 0) + 1
    for p, n in sorted(pages.items(), key=lambda item: -item[1])[:5]:
        print(f"{args.name}: {n} times: {p}")
    for p in problems:
        print(f"{args.name}: FAILED: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
