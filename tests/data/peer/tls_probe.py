"""A peer-channel client written apart from the agent: stdlib ssl, TLS 1.3, a certificate
made by openssl. It sends the bytes of a file after the handshake, then reads frames.

usage: tls_probe.py HOST PORT CERT KEY SEND_FILE FRAMES
Prints one line per frame read ("frame <hex of the body>"), then how the reading ended:
"read FRAMES frames", "closed after N bytes" (the peer ended the connection), or
"alert <text>" (the peer ended it with a TLS alert)."""

import socket
import ssl
import sys


def main():
    host, port, cert, key, send_file, frames = sys.argv[1:7]
    with open(send_file, "rb") as f:
        send = f.read()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # The probe trusts whatever answers: what it checks is the listener's side.
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    with socket.create_connection((host, int(port)), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="peer.corvanectl.invalid") as s:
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
