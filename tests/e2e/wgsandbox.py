"""Network and mount namespaces for the cloud-link tests, so that the agent really acts on
`quorvel0` and /etc/wireguard/quorvel0.conf while the machine's own network and files stay as
they are, and tests running side by side cannot meet on that one interface and file.

How the isolation works:

- Network. Each test creates its own network namespaces (`ip netns add`, a unique name). The
  agent runs inside one of them (`ip netns exec`), so `ip link`, `wg-quick` and
  `sysctl net.ipv4.ip_forward` see and change only that namespace (the forwarding switch is one
  per namespace). A second namespace holds the test's WireGuard peer; a veth pair created inside
  the namespaces joins the two. No device is ever created in the machine's own namespace.
- Files. The agent is started through `unshare --mount --propagation private`, and before it runs
  a private tmpfs is mounted on /etc/wireguard (where the agent writes its configuration file) and
  another on /run/wireguard (where wireguard-go puts its control socket, named by the interface).
  Those mounts exist only in that process's mount namespace and in its children's (wg-quick,
  wireguard-go), so every test has its own empty /etc/wireguard and its own sockets, and the
  machine's /etc/wireguard is never written. The test reads the agent's file through
  /proc/<agent pid>/root, which shows the agent's view of the file system. The only trace on the
  machine is the empty directory /run/wireguard, the mount point, which wireguard-go would create
  there by itself.
- The fake cloud listens on the machine's loopback, which a network namespace cannot reach. A
  forwarder bridges it: a thread enters the test's namespace (setns) only to open a listening
  socket on the namespace's own 127.0.0.1 at the fake cloud's port; a socket stays in the
  namespace it was created in, so every connection accepted there is relayed to the fake cloud
  from the test process's own namespace. The agent keeps the build's cloud URL unchanged.
- Clean-up: every process left in a test namespace (the agent and the wireguard-go daemons it
  started) is killed by its id (`ip netns pids`), then the namespaces are deleted; the private
  mounts vanish with their last process.
"""
import ctypes
import os
import signal
import socket
import subprocess
import threading
import time
import uuid

from conftest import AGENT_BIN, Agent

CLONE_NEWNET = 0x40000000
FAKECLOUD_PORT = int(os.environ.get("QRV_FAKECLOUD_PORT", "28443"))
_libc = ctypes.CDLL(None, use_errno=True)

# Run inside the agent's private mount namespace before the agent starts.
PRIVATE_MOUNTS = ("mkdir -p /etc/wireguard /run/wireguard"
                  " && mount -t tmpfs -o mode=0700 qrv-wg /etc/wireguard"
                  " && mount -t tmpfs -o mode=0755 qrv-wg /run/wireguard")
# Makes `sysctl net.ipv4.ip_forward=1` fail for real: the switch is read-only in that mount namespace.
READ_ONLY_FORWARDING = ("mount --bind /proc/sys/net/ipv4/ip_forward /proc/sys/net/ipv4/ip_forward"
                        " && mount -o remount,bind,ro /proc/sys/net/ipv4/ip_forward")


def run(*cmd, check=True, input=None):
    return subprocess.run(list(cmd), check=check, capture_output=True, text=True, input=input, timeout=60)


def genkey():
    private = run("wg", "genkey").stdout.strip()
    public = run("wg", "pubkey", input=private + "\n").stdout.strip()
    return private, public


class Netns:
    """A network namespace of the test's own, deleted with everything left running in it."""
    def __init__(self, tag):
        self.name = f"qrv-wg-{tag}-{uuid.uuid4().hex[:10]}"
        run("ip", "netns", "add", self.name)
        self.exec("ip", "link", "set", "lo", "up")

    def exec(self, *cmd, check=True, input=None):
        return run("ip", "netns", "exec", self.name, *cmd, check=check, input=input)

    def private(self, script, *args, check=True, input=None, extra_mounts=()):
        """Runs a shell script in this namespace with private /etc/wireguard and /run/wireguard."""
        prologue = " && ".join((PRIVATE_MOUNTS, *extra_mounts))
        return self.exec("unshare", "--mount", "--propagation", "private", "--", "sh", "-c", f"{prologue} && {script}",
                         "sh", *args, check=check, input=input)

    def command(self, argv, extra_mounts=()):
        """The command line that runs argv in this namespace with private mounts (for Popen)."""
        prologue = " && ".join((PRIVATE_MOUNTS, *extra_mounts))
        return [
            "ip", "netns", "exec", self.name, "unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            f'{prologue} && exec "$@"', "sh", *argv
        ]

    def inside(self, make):
        """Gives what make() gives, called on a thread that enters this namespace first (and ends
        there): a socket made there stays in the namespace, whichever thread uses it later."""
        result = {}

        def enter_and_make():
            try:
                fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
                try:
                    if _libc.setns(fd, CLONE_NEWNET) != 0:
                        err = ctypes.get_errno()
                        raise OSError(err, os.strerror(err))
                finally:
                    os.close(fd)
                result["value"] = make()
            except BaseException as e:  # reported to the caller
                result["error"] = e

        t = threading.Thread(target=enter_and_make)
        t.start()
        t.join()
        if "error" in result:
            raise result["error"]
        return result["value"]

    def pids(self):
        out = run("ip", "netns", "pids", self.name, check=False).stdout
        return [int(p) for p in out.split()]

    def pids_named(self, comm):
        found = []
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == comm:
                        found.append(pid)
            except OSError:
                pass
        return found

    def destroy(self):
        for _ in range(50):
            pids = self.pids()
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        run("ip", "netns", "del", self.name, check=False)


class Forwarder:
    """Relays connections to 127.0.0.1:port inside a namespace to 127.0.0.1:port of the test process."""
    def __init__(self, netns, port=FAKECLOUD_PORT):
        self.port = port
        self.listener = netns.inside(self._listen)
        self.closed = False
        self.sockets = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(64)
        return s

    def _accept(self):
        while True:
            try:
                inner, _ = self.listener.accept()
            except OSError:
                return
            try:
                outer = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                outer.settimeout(None)
            except OSError:
                inner.close()
                continue
            with self.lock:
                if self.closed:
                    inner.close()
                    outer.close()
                    return
                self.sockets += [inner, outer]
            threading.Thread(target=self._pump, args=(inner, outer), daemon=True).start()
            threading.Thread(target=self._pump, args=(outer, inner), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        with self.lock:
            self.closed = True
            sockets, self.sockets = self.sockets, []
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for s in sockets:
            try:
                s.close()
            except OSError:
                pass


class SandboxedAgent(Agent):
    """The real agent inside a test namespace, with private /etc/wireguard and /run/wireguard."""
    def __init__(self, workdir, agent_id, netns, extra_mounts=()):
        super().__init__(workdir, agent_id)
        self.netns = netns
        self.extra_mounts = tuple(extra_mounts)

    def start(self, *args, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.log_file = open(self.log_path, "wb")
        # ip netns exec, unshare and sh each exec the next program, so the process is the agent itself.
        self.proc = subprocess.Popen(self.netns.command([AGENT_BIN, *args], self.extra_mounts), cwd=self.workdir,
                                     env=full_env, stdout=subprocess.DEVNULL, stderr=self.log_file)
        return self

    def own_path(self, path):
        """A path as the agent sees it, through its mount namespace."""
        return f"/proc/{self.proc.pid}/root{path}"


class Link:
    """A test's two namespaces joined by a veth pair: the agent's (192.168.77.1, default route via
    the peer) and the peer's (192.168.77.2), with a WireGuard peer `qpeer0` at 10.77.0.1 that knows
    two agent keys: A for 10.77.0.2 and B for 10.77.0.3."""

    AGENT_IP, PEER_IP = "192.168.77.1", "192.168.77.2"
    AGENT_PORT, PEER_PORT = 51820, 51821

    def __init__(self):
        self.agent_ns = Netns("agent")
        self.peer_ns = None
        self.forwarder = None
        try:
            self.peer_ns = Netns("peer")
            self.agent_ns.exec("ip", "link", "add", "qv0", "type", "veth", "peer", "name", "qv1", "netns",
                               self.peer_ns.name)
            self.agent_ns.exec("ip", "address", "add", f"{self.AGENT_IP}/24", "dev", "qv0")
            self.agent_ns.exec("ip", "link", "set", "qv0", "up")
            self.peer_ns.exec("ip", "address", "add", f"{self.PEER_IP}/24", "dev", "qv1")
            self.peer_ns.exec("ip", "link", "set", "qv1", "up")
            self.agent_ns.exec("ip", "route", "add", "default", "via", self.PEER_IP)
            self.forwarder = Forwarder(self.agent_ns)
            self.key_a, self.pub_a = genkey()
            self.key_b, self.pub_b = genkey()
            self.peer_key, self.peer_pub = genkey()
            self._start_peer()
        except BaseException:
            self.close()
            raise

    def _start_peer(self):
        conf = (f"[Interface]\nPrivateKey = {self.peer_key}\nAddress = 10.77.0.1/24\nListenPort = {self.PEER_PORT}\n"
                f"\n[Peer]\nPublicKey = {self.pub_a}\nAllowedIPs = 10.77.0.2/32\n"
                f"Endpoint = {self.AGENT_IP}:{self.AGENT_PORT}\n"
                f"\n[Peer]\nPublicKey = {self.pub_b}\nAllowedIPs = 10.77.0.3/32\n"
                f"Endpoint = {self.AGENT_IP}:{self.AGENT_PORT}\n")
        # The peer's wireguard-go keeps its private mount namespace alive after the shell ends.
        self.peer_ns.private("umask 077 && cat > /etc/wireguard/qpeer0.conf && wg-quick up qpeer0", input=conf)

    def agent_config(self, which="A", extra_interface_lines=""):
        key, address = (self.key_a, "10.77.0.2") if which == "A" else (self.key_b, "10.77.0.3")
        return (f"[Interface]\nPrivateKey = {key}\nAddress = {address}/24\nListenPort = {self.AGENT_PORT}\n"
                f"{extra_interface_lines}"
                f"\n[Peer]\nPublicKey = {self.peer_pub}\nAllowedIPs = 10.77.0.1/32\n"
                f"Endpoint = {self.PEER_IP}:{self.PEER_PORT}\n")

    def peer_reaches(self, address, attempts=5):
        """Whether the peer's pings through the tunnel reach the agent's tunnel address."""
        for _ in range(attempts):
            if self.peer_ns.exec("busybox", "ping", "-c", "1", "-W", "2", address, check=False).returncode == 0:
                return True
        return False

    def close(self):
        if self.forwarder:
            self.forwarder.close()
        for ns in (self.agent_ns, self.peer_ns):
            if ns:
                ns.destroy()


def reference_stderr(config, command=("sudo", "wg-quick", "up", "quorvel0")):
    """What the real tool prints on standard error for this configuration, run in a scratch
    namespace of its own with the same private mounts."""
    ns = Netns("ref")
    try:
        result = ns.private('umask 077 && cat > /etc/wireguard/quorvel0.conf && exec "$@"', *command, check=False,
                            input=config)
        return result.returncode, result.stderr
    finally:
        ns.destroy()
