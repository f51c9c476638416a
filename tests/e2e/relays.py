"""Socket relays the end-to-end tests put between the agent and its peers: a CONNECT proxy that
tunnels to one address, a proxy in front of the container engine that sees and cuts requests, and a
relay in front of the registry that slows, stalls or cuts what the engine pulls."""
import os
import select
import shutil
import socket
import tempfile
import threading
import time

from helpers import free_port

ENGINE_SOCKET = "/var/run/docker.sock"


def shut(*sockets):
    """Shuts sockets down both ways: a close alone leaves a connection up while a relay thread reads it."""
    for s in sockets:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class ConnectProxy:
    """Answers every CONNECT with a tunnel to `target` (host, port), whatever host and port were asked
    for; anything else gets 405."""
    def __init__(self, target):
        self.target = target
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            if not head.startswith(b"CONNECT "):
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            upstream = socket.create_connection(self.target)
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            with upstream:
                while True:
                    ready, _, _ = select.select([client, upstream], [], [], 300)
                    if not ready:
                        return
                    for sock in ready:
                        data = sock.recv(65536)
                        if not data:
                            return
                        (upstream if sock is client else client).sendall(data)
        except OSError:
            pass
        finally:
            client.close()

    def close(self):
        shut(self.listener)  # wakes the accepting thread; a close alone would not
        self.listener.close()


class EngineProxy:
    """A Unix-socket relay in front of the container engine: the agent reaches the engine through
    it (DOCKER_HOST), the test sees each request line and can cut connections or the engine off."""
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qrv-engine-", dir="/tmp")
        self.path = os.path.join(self.dir, "engine.sock")
        self.lock = threading.Lock()
        self.requests = []
        self.live = []  # [request line or None, client socket, engine socket]
        self.server = None

    def start(self):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(self.path):
            os.remove(self.path)
        server.bind(self.path)
        server.listen(64)
        self.server = server
        threading.Thread(target=self._accept, args=(server,), daemon=True).start()

    def _accept(self, server):
        while True:
            try:
                client, _ = server.accept()
            except OSError:
                return
            engine = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                engine.connect(ENGINE_SOCKET)
            except OSError:
                client.close()
                continue
            entry = [None, client, engine]
            with self.lock:
                self.live.append(entry)
            threading.Thread(target=self._pump, args=(entry, client, engine, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(entry, engine, client, False), daemon=True).start()

    def _pump(self, entry, source, target, from_agent):
        seen = b""
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if from_agent and entry[0] is None:
                    seen += data
                    if b"\r\n" in seen:
                        entry[0] = seen.split(b"\r\n", 1)[0].decode("latin-1")
                        with self.lock:
                            self.requests.append(entry[0])
                target.sendall(data)
        except OSError:
            pass
        finally:
            shut(source, target)
            with self.lock:
                if entry in self.live:
                    self.live.remove(entry)

    def cut(self, predicate=lambda line: True):
        """Drops the open connections whose request line matches, in the middle of their answer."""
        with self.lock:
            victims = [e for e in self.live if e[0] is not None and predicate(e[0])]
        for _, client, engine in victims:
            shut(client, engine)
        return len(victims)

    def stop(self):
        """The engine becomes unreachable: no listener, every connection dropped."""
        if self.server is not None:
            self.server.close()
            self.server = None
        os.remove(self.path)
        self.cut()

    def close(self):
        if self.server is not None:
            self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class SlowProxy:
    """A TCP relay in front of the registry that slows its answers down and can be cut and restored:
    the registry as the engine sees it goes down in the middle of a pull. With `stall_after`, the
    answers stop once that many bytes have gone through, the connections staying open (a registry
    that stops sending mid-layer), until `resume`."""
    def __init__(self, upstream, rate=300_000, stall_after=None):
        host, _, port = upstream.partition(":")
        self.upstream = ("127.0.0.1" if host == "localhost" else host, int(port or 80))
        self.rate = rate
        self.stall_after = stall_after
        self.stalled_at = None  # time.monotonic() when the answers stopped
        self.flowing = threading.Event()
        self.flowing.set()
        self.port = free_port()
        self.relayed = 0
        self.sockets = []
        self.listener = None

    def start(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(16)
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.upstream)
            self.sockets += [client, server]
            threading.Thread(target=self._pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, True), daemon=True).start()

    def _pump(self, source, sink, slow):
        try:
            while True:
                data = source.recv(16384)
                if not data:
                    sink.shutdown(socket.SHUT_WR)
                    return
                if slow:
                    self.flowing.wait()
                sink.sendall(data)
                if slow:
                    self.relayed += len(data)
                    if self.stall_after is not None and self.relayed >= self.stall_after and self.stalled_at is None:
                        self.stalled_at = time.monotonic()
                        self.flowing.clear()
                    time.sleep(len(data) / self.rate)
        except OSError:
            return

    def resume(self):
        """The answers flow again, on the connections held so far and on new ones."""
        self.stall_after = None
        self.flowing.set()

    def cut(self):
        """Closes the listener and every relayed connection."""
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread; a close alone would not
        except OSError:
            pass
        self.listener.close()
        for s in self.sockets:
            try:
                # shutdown first: a close alone leaves the connection up while a relay thread reads it
                s.shutdown(socket.SHUT_RDWR)
                s.close()
            except OSError:
                pass
        self.sockets = []
        self.flowing.set()  # a held relay thread meets the closed socket and ends
