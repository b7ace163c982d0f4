#!/usr/bin/python3
"""DHCP and DNS-SD of the real instrument inside a network namespace of its own.

Run as: dhcp_dnssd.py QUILLMERE WORKDIR. Re-runs itself under `unshare -rn`, makes a veth pair
(dh0 for the instrument, dh1 for dnsmasq and this client), starts the instrument with
[ethernet] host_interface = "dh0" and dnssd = true, switches it to DHCP in the console menu, and
checks: dnsmasq's lease is ACKed on the console; python3-zeroconf resolves the instrument's Modbus
service at the leased address with the Modbus port and the 61-byte TXT record; with dnsmasq stopped
the lease expires. Ends 0 when every check holds, 1 with the failures, 77 when namespaces are not
available here."""
import os
import select
import subprocess
import sys
import time

MAC = "02:10:20:30:40:5a"
SERVER = "10.77.0.1"
LEASED = "10.77.0.50"
MODBUS_PORT = 1502
INSTANCE = "fenlodax-5A"
# txtver 1, vendor 0x0C35, type 1, swver 0x0243, hwver 2, sn 0, mbaddr 1.
TXT = (b"\x08txtver=\x01" + b"\x09vendor=\x0c\x35" + b"\x07type=\x00\x01" + b"\x08swver=\x02\x43" +
       b"\x08hwver=\x00\x02" + b"\x05sn=\x00\x00" + b"\x09mbaddr=\x00\x01")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


class Console:
    """The instrument's standard input and output."""

    def __init__(self, proc):
        self.proc = proc
        self.seen = b""

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def wait_for(self, text, seconds):
        deadline = time.monotonic() + seconds
        needle = text.encode()
        while needle not in self.seen and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                break
            self.seen += chunk
        return needle in self.seen


def start_dnsmasq(work, interface, hosts):
    return subprocess.Popen(["/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--user=root",
                             "--interface=" + interface, "--bind-interfaces", "--dhcp-authoritative",
                             "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,2m",
                             "--dhcp-option=option:router," + SERVER,
                             "--dhcp-leasefile=" + os.path.join(work, "leases"),
                             "--pid-file=" + os.path.join(work, "dnsmasq.pid")] +
                            ["--dhcp-host=%s,%s" % host for host in hosts],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def resolve():
    """The Modbus service's info as python3-zeroconf resolves it on dh1, or None."""
    from zeroconf import Zeroconf
    zc = Zeroconf(interfaces=[SERVER])
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            info = zc.get_service_info("_modbus._tcp.local.", INSTANCE + "._modbus._tcp.local.", timeout=3000)
            if info is not None and info.parsed_addresses():
                return info
        return None
    finally:
        zc.close()


def start_instrument(quillmere, work, name, mac, interface, modbus_port):
    """An instrument on a state directory of its own, switched to DHCP in the console menu."""
    state = os.path.join(work, name)
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, "board.toml"), "w") as f:
        # Every port apart from the other instrument's: modbus, then the rest one above the other.
        services = ("http", "https", "ftp", "telnet", "history", "http_alt", "ethernetip", "ethernetip_io",
                    "ethernetip_broadcast")
        ports = "".join("%s = %d\n" % (s, modbus_port + 1 + k) for k, s in enumerate(services))
        f.write('[identity]\nmac = "%s"\n[ports]\nmodbus = %d\n%s[ethernet]\nhost_interface = "%s"\ndnssd = true\n' %
                (mac, modbus_port, ports, interface))
    proc = subprocess.Popen([quillmere, "--state", state], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    console = Console(proc)
    console.send(" ")
    check(console.wait_for("** SYSTEM TOOLS MENU - Please select an option **", 60), "the tools menu opens")
    console.send("5\n1\n4\nY\n1\n")
    check(console.wait_for("1 - Obtain from a DHCP Server", 30), "the network menu offers DHCP")
    console.send("99\n99\n99\n")
    check(console.wait_for("INIT COMPLETE", 120), "the instrument starts")
    return console


def stop(console):
    console.proc.terminate()
    try:
        console.proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        console.proc.kill()


def inside(quillmere, work):
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "add", "dh0", "type", "veth", "peer", "name", "dh1"],
                ["ip", "addr", "add", SERVER + "/24", "dev", "dh1"],
                # The host side of the instrument's interface holds the address dnsmasq leases it: the
                # network stack of the instrument holds its settings and never applies them here.
                ["ip", "addr", "add", LEASED + "/24", "dev", "dh0"],
                ["ip", "link", "set", "dh0", "up"], ["ip", "link", "set", "dh1", "up"]):
        subprocess.run(cmd, check=True)
    dnsmasq = start_dnsmasq(work, "dh1", [(MAC, LEASED)])
    console = None
    try:
        console = start_instrument(quillmere, work, "state", MAC, "dh0", MODBUS_PORT)
        check(console.wait_for("ipdhcpc_reply_callback :: received ACK on interface '1' with yiaddr '%s'" % LEASED, 60),
              "the lease is ACKed on the console")
        check(console.wait_for("DHCP : default gateway (router) " + SERVER, 5), "the router option is taken")
        info = resolve()
        check(info is not None, "zeroconf resolves %s under _modbus._tcp.local." % INSTANCE)
        if info is not None:
            check(info.parsed_addresses() == [LEASED], "at the leased address, got %r" % info.parsed_addresses())
            check(info.port == MODBUS_PORT, "with the Modbus port, got %d" % info.port)
            check(info.text == TXT, "with the 61-byte TXT record, got %r" % info.text)
        dnsmasq.terminate()
        dnsmasq.wait(timeout=30)
        check(console.wait_for("ipdhcpc_reply_callback :: Lease expired on interface '1'", 200),
              "without the server the lease expires")
    finally:
        if console is not None:
            stop(console)
        if dnsmasq.poll() is None:
            dnsmasq.terminate()
            dnsmasq.wait(timeout=30)
    if failures and console is not None:
        sys.stdout.write(console.seen.decode("latin-1")[-6000:])


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    if os.environ.get("QM_IN_NAMESPACE") != "1":
        env = dict(os.environ, QM_IN_NAMESPACE="1")
        probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
        if probe.returncode != 0:
            print("user and network namespaces are not available here:", probe.stderr.decode().strip())
            return 77
        return subprocess.run(["unshare", "-rn", sys.executable] + sys.argv, env=env).returncode
    inside(*sys.argv[1:])
    if failures:
        return 1
    print("all DHCP and DNS-SD checks held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
