/*
 * Runs real slapd processes on the loopback address for the directory login tests, at most one for
 * each Kind, shared by the whole test program. The first start() for a kind makes a temporary
 * directory with certificates, configuration and accounts, loads the accounts with slapadd, then
 * forks slapd and waits until it listens. The outcome is kept in the Server: skip_reason when a
 * needed tool is missing, error when a step failed, so callers check both before using the ports.
 * At program exit stop() ends the processes and removes the directories of servers without an
 * error.
 */
#include "slapd_fixture.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>

namespace slapdtest {
namespace {

struct Instance {
    Server server;
    bool started = false;
};
// Indexed by the integer value of Kind, so those values must stay within 0 to 3; a further kind
// needs a larger array.
Instance g_instances[4];

// Binds with the port left at 0, which makes the kernel choose an unused one, and reads the choice
// back. Returns 0 if either call fails.
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Tests for a listener by making a real TCP connection and closing it at once, without sending any
// LDAP.
bool accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

bool write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p);
    f << text;
    return static_cast<bool>(f);
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// FILETIME (100 ns units since 1601) of a UTC second count.
std::string filetime(double seconds) {
    char buf[32];
    // For example, 1.7e9 seconds becomes 133444736000000000. The format prints whole digits
    // without an exponent, as the integer syntax of pwdLastSet needs.
    std::snprintf(buf, sizeof buf, "%.0f", seconds * 1e7 + 116444736000000000.0);
    return buf;
}

// slapd refuses attributes and classes it has no definition for, so these must be loaded before
// the accounts. Both classes are auxiliary, which lets them be added to ordinary person and
// organization entries.
const char* kSchema = R"(attributetype ( 1.3.6.1.4.1.32473.18.1.1 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.18.1.2 NAME 'userAccountControl' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.18.1.3 NAME 'pwdLastSet' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.18.1.4 NAME 'maxPwdAge' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.32473.18.1.5 NAME 'defaultNamingContext'
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.32473.18.2.1 NAME 'adAccount' SUP top AUXILIARY
  MAY ( sAMAccountName $ userAccountControl $ pwdLastSet ) )
objectclass ( 1.3.6.1.4.1.32473.18.2.2 NAME 'domainDNS' SUP top AUXILIARY MAY ( maxPwdAge ) )
)";

// slapd binds by DN only, so the accounts are named so that "name@domain" is their DN:
// user "cn=alice", domain "corp,dc=test" binds as "cn=alice@corp,dc=test".
std::string accounts(double now) {
    std::string l =
        "dn: dc=test\nobjectClass: dcObject\nobjectClass: organization\nobjectClass: domainDNS\n"
        "o: test\ndc: test\nmaxPwdAge: -777600000000000\n\n";  // 900 days
    // Against the 900-day maximum, alice's password is 10 days old and current, while bob's at
    // 1000 days is past it. Carol's is as old as bob's, but her control value is 512 + 65536, and
    // the added bit marks a password that does not expire.
    struct Account {
        const char* name;
        const char* password;
        double set_days_ago;
        const char* control;
    } list[] = {{"alice", "alice-pw", 10, "512"}, {"bob", "bob-pw", 1000, "512"}, {"carol", "carol-pw", 1000, "66048"}};
    for (const Account& a : list) {
        l += std::string("dn: cn=") + a.name +
             "@corp,dc=test\nobjectClass: person\nobjectClass: adAccount\ncn: " + a.name + "@corp\nsn: " + a.name +
             "\nuserPassword: " + a.password + "\nsAMAccountName: cn=" + a.name + "\nuserAccountControl: " + a.control +
             "\npwdLastSet: " + filetime(now - a.set_days_ago * 86400) + "\n\n";
    }
    return l;
}

void stop() {
    for (Instance& instance : g_instances) {
        Server& server = instance.server;
        // Only a positive pid may reach kill: 0 or -1 would signal a whole group of processes
        // instead of one server.
        if (server.pid > 0) {
            kill(server.pid, SIGTERM);
            int status = 0;
            // Waits for slapd to be gone before its database directory is removed.
            waitpid(server.pid, &status, 0);
            server.pid = -1;
        }
        // The error code keeps remove_all from throwing during program exit. A directory whose
        // server has an error stays, so the log named in the message can still be read.
        std::error_code ec;
        if (!server.dir.empty() && server.error.empty()) std::filesystem::remove_all(server.dir, ec);
    }
}

// The server certificate's names and lifetime: the loopback address for two days, another host's
// name, or a lifetime that ended a day before it began.
std::string server_certificate_options(Kind kind) {
    if (kind == Kind::OtherHostCertificate) return "-days 2 -extfile other-san.ext";
    if (kind == Kind::ExpiredCertificate) return "-days -1 -extfile san.ext";
    return "-days 2 -extfile san.ext";
}

// The order matters: the CA and the signing request must exist, and the extension files be
// written, before the last command signs the server certificate. The second CA signs nothing here,
// so a client trusting only other.pem cannot verify this server.
bool make_certificates(const std::filesystem::path& d, Kind kind) {
    // Every sh call starts a new shell, so each command has to change into the directory itself
    // for the relative file names to work.
    const std::string q = "cd '" + d.string() + "' && ";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string subject = kind == Kind::OtherHostCertificate ? "/CN=dc.elsewhere.test" : "/CN=127.0.0.1";
    return sh(q + "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=qm-test-ca") &&
           sh(q + "openssl req -x509 " + ec + " -keyout other.key -out other.pem -days 2 -subj /CN=qm-other-ca") &&
           sh(q + "openssl req " + ec + " -keyout server.key -out server.csr -subj " + subject) &&
           write_file(d / "san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n") &&
           write_file(d / "other-san.ext", "subjectAltName=DNS:dc.elsewhere.test\n") &&
           sh(q + "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem " +
              server_certificate_options(kind));
}

Server& start_server(Server& server, double now_seconds, Kind kind) {
    auto fail = [&server](const std::string& what) -> Server& {
        server.error = what;
        return server;
    };
    const char* slapd = "/usr/sbin/slapd";
    if (access(slapd, X_OK) != 0 || access("/usr/sbin/slapadd", X_OK) != 0) {
        server.skip_reason = "slapd is not installed (tools/install-deps.sh --tests installs it)";
        return server;
    }
    if (!sh("command -v openssl")) {
        server.skip_reason = "the openssl command line is missing: no certificates for slapd";
        return server;
    }
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qm-slapd-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return fail("no temp dir");
    const std::filesystem::path d = pattern;
    server.dir = d.string();
    std::filesystem::create_directory(d / "db");
    if (!make_certificates(d, kind)) return fail("openssl could not make the certificates");
    server.ca_file = (d / "ca.pem").string();
    server.other_ca_file = (d / "other.pem").string();
    const bool tls = kind != Kind::WithoutTls;
    // Without these lines slapd has no certificate, so it cannot complete StartTLS on the plain
    // port either.
    const std::string tls_conf = !tls ? ""
                                      : "TLSCACertificateFile " + server.ca_file + "\nTLSCertificateFile " +
                                            (d / "server.pem").string() + "\nTLSCertificateKeyFile " +
                                            (d / "server.key").string() + "\n";
    // The global settings come before "database mdb", since what follows that line belongs to the
    // database. The access rules let userPassword be used for binding but never read, and leave
    // everything else readable.
    const std::string conf =
        "include /etc/ldap/schema/core.schema\ninclude " + (d / "ad.schema").string() + "\npidfile " +
        (d / "slapd.pid").string() + "\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n" + tls_conf + "rootDSE " +
        (d / "rootdse.ldif").string() +
        "\ndatabase mdb\nmaxsize 10485760\nsuffix \"dc=test\"\nrootdn \"cn=admin,dc=test\"\n"
        "directory " +
        (d / "db").string() + "\naccess to attrs=userPassword by anonymous auth by * none\naccess to * by * read\n";
    if (!write_file(d / "ad.schema", kSchema) || !write_file(d / "slapd.conf", conf) ||
        !write_file(d / "rootdse.ldif", "dn:\ndefaultNamingContext: dc=test\n") ||
        !write_file(d / "data.ldif", accounts(now_seconds)))
        return fail("could not write the configuration");
    // slapadd writes the database files directly, so it runs before slapd opens them.
    if (!sh("/usr/sbin/slapadd -q -f '" + (d / "slapd.conf").string() + "' -l '" + (d / "data.ldif").string() + "'"))
        return fail("slapadd refused the test directory");
    server.ldap_port = free_port();
    server.ldaps_port = tls ? free_port() : 0;
    std::string urls = "ldap://127.0.0.1:" + std::to_string(server.ldap_port) + "/";
    if (tls) urls += " ldaps://127.0.0.1:" + std::to_string(server.ldaps_port) + "/";
    // Both strings are built before the fork, so the child needs no heap allocation before it
    // becomes slapd.
    const std::string conf_path = (d / "slapd.conf").string();
    const std::string log = (d / "slapd.log").string();
    server.pid = fork();
    if (server.pid == 0) {
        // slapd ends with the test program, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 2);
        // The -d option keeps slapd in the foreground even at level 0. Otherwise it would detach,
        // and the pid from fork would not be the server that stop() has to end.
        execl(slapd, slapd, "-d", "0", "-f", conf_path.c_str(), "-h", urls.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. A plain exit would run the inherited stop() in the child,
        // which would signal the other servers and delete their directories.
        _exit(127);
    }
    if (server.pid < 0) return fail("slapd did not start");
    // Waiting for an outside process to listen: real time is unavoidable here.
    for (int i = 0; i < 200 && !(accepts(server.ldap_port) && (!tls || accepts(server.ldaps_port))); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The wait ends when the ports answer or after 200 rounds of 25 ms, about 5 seconds. The
    // result of fail is not needed, since it has already set server.error.
    if (!accepts(server.ldap_port)) fail("slapd did not listen (see " + (d / "slapd.log").string() + ")");
    return server;
}

}  // namespace

// The time given counts only on the first call for a kind, when the password dates are written;
// later calls return the same server with its original dates.
const Server& start(double now_seconds, Kind kind) {
    Instance& instance = g_instances[static_cast<int>(kind)];
    if (instance.started) return instance.server;
    static const bool registered = std::atexit(stop) == 0;  // every suite of the program shares them
    (void)registered;
    // Set before the launch, so a skipped or failed start is remembered and not tried again by the
    // next suite.
    instance.started = true;
    return start_server(instance.server, now_seconds, kind);
}

}  // namespace slapdtest
