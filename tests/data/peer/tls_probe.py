"""A peer-channel client written apart from the agent: stdlib ssl, TLS 1.3, a certificate
made by openssl. It sends the bytes of a file after the handshake, then reads frames.

usage: tls_probe.py HOST PORT CERT KEY SEND_FILE FRAMES
       tls_probe.py --plain HOST PORT SEND_FILE
Prints one line per frame read ("frame <hex of the body>"), then how the reading ended:
"read FRAMES frames", "closed after N bytes" (the peer ended the connection), or
"alert <text>" (the peer ended it with a TLS alert). CERT and KEY both "-" offer no
certificate at all.

--plain speaks no TLS: it sends the file's bytes as they are (none for an empty file) and
reads until the listener ends the connection, then prints "closed after N bytes in S s"
(whole seconds since it connected), or "still open after 30 s"."""

import socket
import ssl
import sys
import time


def plain(host, port, send_file):
    with open(send_file, "rb") as f:
        send = f.read()
    start = time.monotonic()
    with socket.create_connection((host, int(port)), timeout=30) as s:
        got = 0
        try:
            if send:
                s.sendall(send)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += len(chunk)
        except socket.timeout:
            print("still open after 30 s")
            return
        except (ConnectionResetError, BrokenPipeError):
            pass
        print("closed after", got, "bytes in", int(time.monotonic() - start), "s")


def main():
    if sys.argv[1] == "--plain":
        plain(*sys.argv[2:5])
        return
    host, port, cert, key, send_file, frames = sys.argv[1:7]
    with open(send_file, "rb") as f:
        send = f.read()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # The probe trusts whatever answers: what it checks is the listener's side.
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    if cert != "-":
        ctx.load_cert_chain(cert, key)
    with socket.create_connection((host, int(port)), timeout=10) as raw:
        try:
            s = ctx.wrap_socket(raw, server_hostname="peer.corvanectl.invalid")
        except ssl.SSLError as e:
            # Refused within the handshake itself.
            print("alert", e.reason)
            return
        with s:
            got = bytearray()
            read = 0
            try:
                s.sendall(send)
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                    while len(got) >= 4 and len(got) >= 4 + int.from_bytes(got[:4], "big"):
                        n = int.from_bytes(got[:4], "big")
                        print("frame", bytes(got[4:4 + n]).hex())
                        del got[:4 + n]
                        read += 1
                    if read >= int(frames) > 0:
                        print("read", read, "frames")
                        return
            except ssl.SSLEOFError:
                pass
            except ssl.SSLError as e:
                print("alert", e.reason)
                return
            except (ConnectionResetError, BrokenPipeError):
                pass
            print("closed after", len(got), "bytes")


main()
