#pragma once
// A real slapd on loopback for the directory tests: its own folder, a small schema with the
// attributes the login reads, certificates made for the run by the openssl command line, plain
// and TLS listeners on free ports. One server of each kind serves a whole test program.
#include <string>

#include <sys/types.h>

namespace slapdtest {

struct Server {
    std::string dir;
    int ldap_port = 0;  // plain and StartTLS
    int ldaps_port = 0;
    std::string ca_file;        // signed the server's certificate
    std::string other_ca_file;  // a CA that did not
    pid_t pid = -1;
    std::string skip_reason;  // set when slapd or openssl are missing
    std::string error;        // set when it would not start
};

// What the server offers. Every kind answers plain binds; the last three cannot prove themselves
// over TLS: a certificate naming another host, one that has expired, or no TLS at all (no ldaps
// listener, and StartTLS refused).
enum class Kind { Standard, OtherHostCertificate, ExpiredCertificate, WithoutTls };

// Starts a slapd of the kind once (later calls answer the same server, which stops when the
// program exits); now_seconds fixes the password times.
const Server& start(double now_seconds, Kind kind = Kind::Standard);

}  // namespace slapdtest
