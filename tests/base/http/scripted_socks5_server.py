"""A scripted SOCKS5 server for the client's proxy tests.

Usage: scripted_socks5_server.py LOG MODE [ARG]

Prints its port (127.0.0.1, free port) on standard output. Every CONNECT
request is logged to LOG as "ATYP HOST PORT" lines. MODE:
  greeting HEX   answer the greeting with the given bytes (e.g. 05ff)
  reply CODE     accept without authentication, answer CONNECT with CODE
  forward PORT   accept and relay the connection to 127.0.0.1:PORT,
                 whatever address and port were asked for
"""
import ipaddress
import socket
import sys
import threading

log_path, mode = sys.argv[1], sys.argv[2]
arg = sys.argv[3] if len(sys.argv) > 3 else ""
lock = threading.Lock()


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise OSError("closed")
        data += part
    return data


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(conn):
    try:
        version, count = recv_exact(conn, 2)
        recv_exact(conn, count)
        if mode == "greeting":
            conn.sendall(bytes.fromhex(arg))
            return
        conn.sendall(b"\x05\x00")
        head = recv_exact(conn, 4)
        atyp = head[3]
        if atyp == 1:
            host = str(ipaddress.IPv4Address(recv_exact(conn, 4)))
        elif atyp == 4:
            host = str(ipaddress.IPv6Address(recv_exact(conn, 16)))
        else:
            host = recv_exact(conn, recv_exact(conn, 1)[0]).decode()
        port = int.from_bytes(recv_exact(conn, 2), "big")
        with lock:
            with open(log_path, "a") as log:
                log.write("%d %s %d\n" % (atyp, host, port))
        if mode == "reply":
            conn.sendall(bytes([5, int(arg), 0, 1, 127, 0, 0, 1, 0, 0]))
            return
        upstream = socket.create_connection(("127.0.0.1", int(arg)))
        conn.sendall(bytes([5, 0, 0, 3, 9]) + b"localhost" + b"\x00\x50")
        t = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
        t.start()
        pump(conn, upstream)
        t.join()
        upstream.close()
    except OSError:
        pass
    finally:
        conn.close()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
