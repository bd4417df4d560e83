#!/usr/bin/env python3
"""Clients of the cluster test, each with a session of its own, posting
increments of a counter kept in its session and of one kept in a table
through lb. Halfway, BREAK_COMMAND takes app1 away; clients retry failed
requests (every request is one increment, so a failure is simply followed by
the next). Afterwards each client's next request shows its session and the
table, and the counters are checked against what the clients saw:

  answered 200 <= counter <= answered 200 + failed (outcome unknown)

Prints the figures; exit status 0 when every check holds.
"""
import argparse
import http.client
import sys
import threading
import time


def request(host, method, key, add, timeout):
    body = f"key={key}&add={add}"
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


class Client(threading.Thread):
    def __init__(self, host, key, deadline, timeout):
        super().__init__()
        self.host, self.key, self.deadline, self.timeout = host, key, deadline, timeout
        self.answered = 0  # increments answered 200
        self.failed = 0    # requests whose outcome the client cannot know

    def run(self):
        while time.time() < self.deadline:
            status, _ = request(self.host, "POST", self.key, 1, self.timeout)
            if status == 200:
                self.answered += 1
            else:
                self.failed += 1


# The page prints "found N T" (or "new 0 T" for a session it had to make).
def state(host, key, timeout):
    status, body = request(host, "GET", key, 0, timeout)
    words = body.split()
    if status != 200 or len(words) != 3:
        return None
    return words[0], int(words[1]), int(words[2])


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--break-at", type=float, default=3)
    parser.add_argument("--break-command", required=True)
    parser.add_argument("--access-log", required=True)
    parser.add_argument("--dead", required=True, help="the address of the host taken away")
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
    import subprocess
    subprocess.run(args.break_command, shell=True, check=True)
    for c in clients:
        c.join()
    table_before = state(args.host, keys[0], args.timeout)

    problems = []
    for c in clients:
        found = state(args.host, c.key, args.timeout)
        if found is None or found[0] != "found":
            problems.append(f"{c.key}: the next request did not find its session ({found})")
        elif not c.answered <= found[1] <= c.answered + c.failed:
            problems.append(f"{c.key}: session counter {found[1]}, answered {c.answered}, unknown {c.failed}")
    answered = sum(c.answered for c in clients)
    failed = sum(c.failed for c in clients)
    table = table_before[2] if table_before else -1
    if not answered <= table <= answered + failed:
        problems.append(f"table counter {table}, answered {answered}, unknown {failed}")
    sent, span = dead_host_figures(args.access_log, args.dead, broken)

    print(f"{args.name}: {answered + failed} requests from {args.clients} clients in {args.seconds:g} s, "
          f"{answered} answered 200, {failed} failed with an unknown outcome (retried)")
    print(f"{args.name}: counters checked: {args.clients} session counters and the table counter ({table}); "
          f"every client's next request found its session: {'no' if problems else 'yes'}")
    print(f"{args.name}: after app1 went, nginx sent it {sent} more requests, the last {span:.2f} s later")
    for p in problems:
        print(f"{args.name}: FAILED: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
