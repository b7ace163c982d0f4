#!/usr/bin/python3
"""curl trusting the instrument's own certificate (--cacert) reaches its web server by every address
the host serves, inside a network namespace of its own, also by one the host gains while it runs.

Run as: web_certificate_names.py QUILLMERE QM_MASTER WORKDIR. Re-runs itself under `unshare -rn`,
makes a veth pair (ce0 with 10.78.0.1, the board's [ethernet] host_interface, and ce1), starts the
instrument with its web server on, and checks: curl --cacert by 127.0.0.1, localhost and 10.78.0.1
gets the login page; once ce1 gains 10.79.0.1 the console says the certificate was made anew and
curl by 10.79.0.1 gets the page too (by 10.78.0.1 still); once ce1 loses it again the certificate
no longer names it. Ends 0 when every check holds, 1 with the failures, 77 when namespaces are not
available here."""
import os
import subprocess
import sys

from namespace_checks import Console, check, failures, main

PASSWORD = "secret42"
MODBUS_PORT = 1502
HTTPS_PORT = 8443
HOST_INTERFACE = "10.78.0.1"
GAINED = "10.79.0.1"
REMADE = "WEB - the certificate does not name the instrument as it is now: made anew"
# The web task compares the host's addresses with the certificate every 5 s.
REMAKE_SECONDS = 30


def curl(host, certificate):
    """curl's exit code and the HTTP status of the login page by host, trusting certificate alone."""
    done = subprocess.run(["/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                           "--cacert", certificate, "https://%s:%d/login.html" % (host, HTTPS_PORT)],
                          capture_output=True, text=True)
    return done.returncode, done.stdout


def names(certificate):
    done = subprocess.run(["/usr/bin/openssl", "x509", "-in", certificate, "-noout", "-ext", "subjectAltName"],
                          capture_output=True, text=True)
    return done.stdout


def reached(hosts, certificate):
    for host in hosts:
        code, status = curl(host, certificate)
        check(code == 0 and status == "200", "curl --cacert by %s: exit code %d, status %r (wanted 0 and 200)"
              % (host, code, status))


def inside(quillmere, master_script, work):
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "add", "ce0", "type", "veth", "peer", "name", "ce1"],
                ["ip", "addr", "add", HOST_INTERFACE + "/24", "dev", "ce0"], ["ip", "link", "set", "ce0", "up"],
                ["ip", "link", "set", "ce1", "up"]):
        subprocess.run(cmd, check=True)
    state = os.path.join(work, "state")
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, "board.toml"), "w") as f:
        f.write('[identity]\nmac = "02:10:20:30:40:50"\n[ports]\nmodbus = %d\nhttp = 8080\nhttps = %d\nftp = 2121\n'
                'telnet = 2323\n[ethernet]\nhost_interface = "ce0"\n' % (MODBUS_PORT, HTTPS_PORT))
    certificate = os.path.join(state, "startup", "certs", "cacert.pem")
    proc = subprocess.Popen([quillmere, "--state", state], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    console = Console(proc)
    port = str(MODBUS_PORT)
    try:
        check(console.wait_for("Modbus/TCP listening on port %d" % MODBUS_PORT, 120), "the instrument starts")
        for step in (["claim", port, PASSWORD], ["web", port, PASSWORD, "4"],
                     ["set", port, PASSWORD, "0xE8000405", "2", "int"], ["set", port, PASSWORD, "0xE4000000", "1", "int"],
                     ["set", port, PASSWORD, "0xE8000405", "0", "int"]):
            done = subprocess.run(["/usr/bin/python3", master_script] + step, capture_output=True, text=True,
                                  timeout=120)
            check(done.returncode == 0, " ".join(step) + ": " + done.stdout + done.stderr)
        # Opened on the first cycle, reopened after the configuration.
        listening = "Web server (HTTPS) listening on port %d" % HTTPS_PORT
        check(console.wait_for(listening, 120), "the web server listens")
        check(console.wait_for(listening, 120, since=console.seen.index(listening.encode()) + 1),
              "the web server listens again after the configuration")
        reached(["127.0.0.1", "localhost", HOST_INTERFACE], certificate)

        mark = len(console.seen)
        subprocess.run(["ip", "addr", "add", GAINED + "/24", "dev", "ce1"], check=True)
        check(console.wait_for(REMADE, REMAKE_SECONDS, since=mark), "the certificate is made anew for " + GAINED)
        check("IP Address:%s," % GAINED in names(certificate), "the certificate names " + GAINED)
        reached([GAINED, HOST_INTERFACE, "127.0.0.1"], certificate)

        mark = len(console.seen)
        subprocess.run(["ip", "addr", "del", GAINED + "/24", "dev", "ce1"], check=True)
        check(console.wait_for(REMADE, REMAKE_SECONDS, since=mark), "the certificate is made anew without " + GAINED)
        check(GAINED not in names(certificate), "the certificate no longer names " + GAINED)
        reached([HOST_INTERFACE], certificate)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if failures:
        sys.stdout.write("---- the instrument's console\n" + console.seen.decode("latin-1")[-6000:])


if __name__ == "__main__":
    sys.exit(main(inside, 3, __doc__, "trusting the certificate reached the instrument by every address"))
