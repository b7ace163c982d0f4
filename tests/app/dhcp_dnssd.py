#!/usr/bin/python3
"""DHCP, ping and DNS-SD of the real instrument inside a network namespace of its own.

Run as: dhcp_dnssd.py QUILLMERE QM_MASTER WORKDIR. Re-runs itself under `unshare -rn`, makes two veth
pairs (dh0 for instrument A, dh1 for dnsmasq and this client; dh2 for instrument B, dh3 idle),
starts A with [ethernet] host_interface = "dh0" and dnssd = true, switches it to DHCP in the console
menu, and checks: dnsmasq's lease is ACKed on the console and clears the DHCP alarm; python3-zeroconf
resolves A's Modbus service at the leased address with the Modbus port and the 61-byte TXT record.
dnsmasq then stops (the lease runs out two minutes after the ACK, dnsmasq's shortest). Meanwhile B,
whose MAC address ends in the same byte and whose fixed address is set in the console menu, finds
A holding "fenlodax-5A" and advertises itself as "fenlodax-5A (2)" on host "fenlodax-5A-2"; A's
Modbus master pings 127.0.0.1 (status 2) and an address of dh0's network nobody holds (status 6),
read back on A's console shell. Once the lease expires, system alarm 6 shows in A's alarm summary.
Ends 0 when every check holds, 1 with the failures, 77 when namespaces are not available here."""
import os
import subprocess
import sys
import time

from namespace_checks import Console, Master, check, failures, main

MAC = "02:10:20:30:40:5a"
MAC_B = "02:10:20:30:41:5a"  # another instrument, the same last byte
SERVER = "10.77.0.1"
LEASED = "10.77.0.50"
FIXED_B = "10.77.0.51"
UNUSED = "10.77.0.77"  # on dh0's network, held by nobody
MODBUS_PORT = 1502
MODBUS_PORT_B = 1602
PASSWORD = "secret42"
INSTANCE = "fenlodax-5A"
INSTANCE_B = "fenlodax-5A (2)"
SLAVE1_ADDRESS = "0xF7000102"
SLAVE1_PING = "0xF7000211"
DHCP_SERVER_FAILURE = 6
# txtver 1, vendor 0x0C35, type 1, swver 0x0243, hwver 2, sn 0, mbaddr 1.
TXT = (b"\x08txtver=\x01" + b"\x09vendor=\x0c\x35" + b"\x07type=\x00\x01" + b"\x08swver=\x02\x43" +
       b"\x08hwver=\x00\x02" + b"\x05sn=\x00\x00" + b"\x09mbaddr=\x00\x01")


def start_dnsmasq(work, interface, hosts, options=(), enter=()):
    """dnsmasq leasing for two minutes on interface, with further options, started through enter."""
    return subprocess.Popen(list(enter) +
                            ["/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--user=root",
                             "--interface=" + interface, "--bind-interfaces", "--dhcp-authoritative",
                             "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,2m",
                             "--dhcp-option=option:router," + SERVER,
                             "--dhcp-leasefile=" + os.path.join(work, "leases"),
                             "--pid-file=" + os.path.join(work, "dnsmasq.pid")] +
                            ["--dhcp-host=%s,%s" % host for host in hosts] + list(options),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def resolve(instance):
    """The instance's Modbus service info as python3-zeroconf resolves it on dh1, or None."""
    from zeroconf import Zeroconf
    zc = Zeroconf(interfaces=[SERVER])
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            info = zc.get_service_info("_modbus._tcp.local.", instance + "._modbus._tcp.local.", timeout=3000)
            if info is not None and info.parsed_addresses():
                return info
        return None
    finally:
        zc.close()


def check_service(instance, address, port, host):
    info = resolve(instance)
    check(info is not None, "zeroconf resolves %s under _modbus._tcp.local." % instance)
    if info is None:
        return
    check(info.parsed_addresses() == [address], "%s at %s, got %r" % (instance, address, info.parsed_addresses()))
    check(info.port == port, "%s with its Modbus port, got %d" % (instance, info.port))
    check(info.server == host + ".local.", "%s on host %s, got %s" % (instance, host, info.server))
    check(info.text == TXT, "%s with the 61-byte TXT record, got %r" % (instance, info.text))


def system_alarms(summary):
    """The active system alarms of qm_master.py's "alarms" answer."""
    words = summary.split()
    return [int(w) for w in words[words.index("list") + 1:]] if "list" in words else []


def ping_status(console, master, host):
    """Slave 1 of A's Modbus master pings host; the ping task's status, read on A's shell."""
    check(master.run("config", PASSWORD, "on")[0] == 0, "configuration mode for the ping to " + host)
    check(master.run("settext", PASSWORD, SLAVE1_ADDRESS, host)[0] == 0, "slave 1 at " + host)
    check(master.run("config", PASSWORD, "off")[0] == 0, "operating mode for the ping to " + host)
    check(master.run("set", PASSWORD, SLAVE1_PING, "1")[0] == 0, "the ping to %s starts" % host)
    check(master.awaited(lambda out: out == "0", "get", PASSWORD, SLAVE1_PING) == "0", "the ping to %s ends" % host)
    mark = len(console.seen)
    console.send("C_inter_ping_status\n")
    if not console.wait_for("value = ", 30, since=mark):
        return None
    console.wait_for("\n", 5, since=console.seen.index(b"value = ", mark))
    line = console.seen[console.seen.index(b"value = ", mark):].split(b"\n")[0].decode()
    return int(line.split()[2])


def start_instrument(quillmere, work, name, mac, interface, modbus_port, menu_keys, menu_shows):
    """An instrument on a state directory of its own, its network set in the console menu."""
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
    check(console.wait_for("** SYSTEM TOOLS MENU - Please select an option **", 60), name + ": the tools menu opens")
    console.send("5\n1\n4\n" + menu_keys)
    check(console.wait_for(menu_shows, 30), name + ": the network menu shows " + menu_shows)
    console.send("99\n99\n99\n")
    check(console.wait_for("INIT COMPLETE", 120), name + ": the instrument starts")
    # The listener opens its port in a task of its own, which may come after the start's end.
    check(console.wait_for("Modbus/TCP listening on port %d\n" % modbus_port, 120), name + ": Modbus/TCP listens")
    return console


def stop(console):
    console.proc.terminate()
    try:
        console.proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        console.proc.kill()


def inside(quillmere, master_script, work):
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "add", "dh0", "type", "veth", "peer", "name", "dh1"],
                ["ip", "link", "add", "dh2", "type", "veth", "peer", "name", "dh3"],
                ["ip", "addr", "add", SERVER + "/24", "dev", "dh1"],
                # The host side of each instrument's interface holds the address the instrument
                # takes: its network stack holds its settings and never applies them here.
                ["ip", "addr", "add", LEASED + "/24", "dev", "dh0"],
                ["ip", "addr", "add", FIXED_B + "/24", "dev", "dh2"],
                ["ip", "link", "set", "dh0", "up"], ["ip", "link", "set", "dh1", "up"],
                ["ip", "link", "set", "dh2", "up"], ["ip", "link", "set", "dh3", "up"]):
        subprocess.run(cmd, check=True)
    dnsmasq = start_dnsmasq(work, "dh1", [(MAC, LEASED)])
    a = b = None
    try:
        a = start_instrument(quillmere, work, "a", MAC, "dh0", MODBUS_PORT, "Y\n1\n", "1 - Obtain from a DHCP Server")
        check(a.wait_for("ipdhcpc_reply_callback :: received ACK on interface '1' with yiaddr '%s'" % LEASED, 60),
              "the lease is ACKed on the console")
        # The lease runs from here: dnsmasq goes, the checks below fill the wait for its end.
        dnsmasq.terminate()
        dnsmasq.wait(timeout=30)
        check(a.wait_for("DHCP : default gateway (router) " + SERVER, 5), "the router option is taken")
        master = Master(master_script, MODBUS_PORT)
        check(master.run("claim", PASSWORD)[0] == 0, "A is claimed")
        summary = master.awaited(lambda out: DHCP_SERVER_FAILURE not in system_alarms(out), "alarms")
        check(DHCP_SERVER_FAILURE not in system_alarms(summary), "the ACK clears the DHCP alarm: " + summary)
        check_service(INSTANCE, LEASED, MODBUS_PORT, INSTANCE)

        b = start_instrument(quillmere, work, "b", MAC_B, "dh2", MODBUS_PORT_B,
                             "N\nY\n%s\nY\n255.255.255.0\nN\nY\n" % FIXED_B, "Confirm network settings")
        check(b.wait_for("Bonjour initialised", 60), "B advertises")
        check_service(INSTANCE_B, FIXED_B, MODBUS_PORT_B, "fenlodax-5A-2")
        check_service(INSTANCE, LEASED, MODBUS_PORT, INSTANCE)

        check(ping_status(a, master, "127.0.0.1") == 2, "a ping of 127.0.0.1 is answered")
        check(ping_status(a, master, UNUSED) == 6, "a ping of %s times out" % UNUSED)

        check(a.wait_for("ipdhcpc_reply_callback :: Lease expired on interface '1'", 200),
              "without the server the lease expires")
        summary = master.awaited(lambda out: DHCP_SERVER_FAILURE in system_alarms(out), "alarms")
        check(DHCP_SERVER_FAILURE in system_alarms(summary), "the expiry raises the DHCP alarm: " + summary)
    finally:
        for console in (a, b):
            if console is not None:
                stop(console)
        if dnsmasq.poll() is None:
            dnsmasq.terminate()
            dnsmasq.wait(timeout=30)
    if failures:
        for name, console in (("A", a), ("B", b)):
            if console is not None:
                sys.stdout.write("---- %s's console\n" % name + console.seen.decode("latin-1")[-6000:])


if __name__ == "__main__":
    sys.exit(main(inside, 3, __doc__, "all DHCP and DNS-SD checks held"))
