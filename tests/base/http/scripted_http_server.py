"""A scripted HTTP server for the client's protocol tests.

Usage: scripted_http_server.py DIR [HOST]

Listens on HOST (default 127.0.0.1) on a free port and prints the port on
standard output. Every request head (and body, by content-length) is appended
to DIR/requests.log, each followed by a line "----". The answer is the raw
bytes of a file chosen by the request: "CONNECT" for a CONNECT, else the
path without its query, leading "/" dropped and "/" turned into "_". The
file KEY.N.resp answers the N-th request of that key (1-based) when present,
else KEY.resp; no file gives a 404. After the answer the connection closes,
unless KEY.hold exists (then it stays open until the client closes it, and
KEY.held says "client" or, after 20 s without that, "timeout"), or
the request was a CONNECT answered with status 200 (then the next request on
the same connection is served the same way, like a tunnel to this server).
"""
import os
import socket
import sys
import threading

root = sys.argv[1]
host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
counts = {}
lock = threading.Lock()


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, b""
        pending += data
    head, rest = pending.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            break
        rest += data
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


def serve(conn):
    pending = b""
    try:
        while True:
            request, pending = read_request(conn, pending)
            if request is None:
                return
            line = request.split(b"\r\n", 1)[0].decode("latin-1")
            method, target = line.split(" ")[0], line.split(" ")[1]
            if method == "CONNECT":
                key = "CONNECT"
            else:
                key = target.split("?", 1)[0].lstrip("/").replace("/", "_")
            with lock:
                counts[key] = counts.get(key, 0) + 1
                n = counts[key]
                with open(os.path.join(root, "requests.log"), "ab") as log:
                    log.write(request + b"\r\n----\r\n")
            answer_file = os.path.join(root, "%s.%d.resp" % (key, n))
            if not os.path.exists(answer_file):
                answer_file = os.path.join(root, key + ".resp")
            if os.path.exists(answer_file):
                with open(answer_file, "rb") as f:
                    answer = f.read()
            else:
                answer = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
            conn.sendall(answer)
            if method == "CONNECT" and answer.split(b" ", 2)[1] == b"200":
                continue
            if os.path.exists(os.path.join(root, key + ".hold")):
                # Records who ended the connection: "client" when the client
                # closed it, "timeout" when it was still waiting for more.
                conn.settimeout(20)
                ended = "client"
                try:
                    while conn.recv(65536):
                        pass
                except socket.timeout:
                    ended = "timeout"
                # written whole, then renamed: a reader never sees it half done
                held = os.path.join(root, key + ".held")
                with open(held + ".tmp", "w") as f:
                    f.write(ended)
                os.replace(held + ".tmp", held)
            return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, 0))
    server.listen(64)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
