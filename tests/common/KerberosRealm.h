// A Kerberos realm of the tests' own (Linux): Debian's MIT KDC (krb5-kdc)
// on a free TCP and UDP port of 127.0.0.1, its database, configuration
// files and keytabs in a private temporary folder (KRB5_CONFIG and
// KRB5_KDC_PROFILE point there; nothing of the machine's own Kerberos
// configuration is read or touched), stopped by its process id when the
// realm goes away, the folder removed.
//
// The realm UPCHECK.TEST has a user principal and the proxy's service
// principal HTTP/localhost, each with a keytab. Its krb5.conf names the KDC
// by address and turns off every DNS use (KDC and realm lookups,
// canonicalisation, reverse lookups), so that no name lookup leaves the
// machine; the clients speak to the KDC over TCP only.
//
// Every program the realm runs (kdb5_util, kadmin.local, kinit, squid's
// negotiate_kerberos_auth) gets its environment from the realm, not from
// the test process, and is bounded in time; Start throws std::runtime_error
// naming the step and quoting its output when the realm cannot be set up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace upcheck::test {

class PeerProcess;

class KerberosRealm {
public:
    static std::unique_ptr<KerberosRealm> Start();
    ~KerberosRealm();
    KerberosRealm(const KerberosRealm&) = delete;
    KerberosRealm& operator=(const KerberosRealm&) = delete;

    const std::string& Name() const { return realm_; }  // "UPCHECK.TEST"
    const std::string& Dir() const { return dir_; }
    std::uint16_t KdcPort() const { return port_; }
    // The krb5.conf of clients (KRB5_CONFIG), naming the realm's KDC.
    const std::string& ClientConfig() const { return clientConfig_; }
    std::string UserPrincipal() const { return "user@" + realm_; }
    std::string ServicePrincipal() const { return "HTTP/localhost@" + realm_; }
    const std::string& ServiceKeytab() const { return serviceKeytab_; }

    // A new ticket cache "FILE:<dir>/<name>" holding the user's ticket-
    // granting ticket (kinit -k -t with the user's keytab), and no service
    // ticket yet.
    std::string MakeTicketCache(const std::string& name) const;

    // A client krb5.conf of this realm whose KDC is 127.0.0.1:`port`
    // instead (a listener that never answers, for a KDC that cannot be
    // reached); written into the realm's folder as `name`. Returns its path.
    std::string WriteClientConfig(const std::string& name, std::uint16_t port) const;

    // What the proxy's side makes of a Negotiate token (base64): squid's
    // negotiate_kerberos_auth, with the service keytab, as squid runs it.
    // Returns its answer line: "OK token=... user=user@UPCHECK.TEST ..." when
    // it accepted the token, "BH ..." or "NA ..." when not.
    std::string AcceptToken(std::string_view base64Token) const;

private:
    KerberosRealm() = default;

    std::string realm_ = "UPCHECK.TEST";
    std::string dir_;
    std::uint16_t port_ = 0;
    std::string clientConfig_;
    std::string kdcProfile_;
    std::string serviceKeytab_;
    std::string userKeytab_;
    std::unique_ptr<PeerProcess> kdc_;
};

}  // namespace upcheck::test
