// Negotiate through GSSAPI, loaded at first use (see f_Gssapi_posix.h).
#include "platform/f_Gssapi_posix.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "platform/f_Thread.h"
#include "protocol/f_HttpCodec.h"

namespace upcheck::detail {

namespace {

// --- The GSSAPI C bindings (RFC 2744) that the login uses -----------------
// The layouts are those of the bindings' gssapi.h on every POSIX system
// libgssapi_krb5 is built for (no packing but on Apple's, which this file
// does not load).
using OM_uint32 = std::uint32_t;
struct gss_OID_desc {
    OM_uint32 length;
    void* elements;
};
struct gss_buffer_desc {
    std::size_t length;
    void* value;
};
struct gss_name_struct;
struct gss_ctx_id_struct;
struct gss_cred_id_struct;
struct gss_channel_bindings_struct;
using gss_name_t = gss_name_struct*;
using gss_ctx_id_t = gss_ctx_id_struct*;
using gss_cred_id_t = gss_cred_id_struct*;
using gss_channel_bindings_t = gss_channel_bindings_struct*;
struct gss_OID_set_desc {
    std::size_t count;
    gss_OID_desc* elements;
};
using gss_cred_usage_t = int;
constexpr gss_cred_usage_t kGssInitiate = 1;  // GSS_C_INITIATE

constexpr OM_uint32 kGssContinueNeeded = 1;
constexpr OM_uint32 kGssErrorMask = 0xffff0000u;  // calling errors and routine errors
constexpr OM_uint32 kGssRoutineErrorMask = 0x00ff0000u;
constexpr OM_uint32 kGssBadName = 2u << 16;
constexpr OM_uint32 kGssBadNameType = 3u << 16;
constexpr OM_uint32 kGssNoCred = 7u << 16;
constexpr OM_uint32 kGssDefectiveToken = 9u << 16;
constexpr OM_uint32 kGssCredentialsExpired = 11u << 16;
constexpr int kGssCodeStatus = 1;   // GSS_C_GSS_CODE
constexpr int kMechCodeStatus = 2;  // GSS_C_MECH_CODE

bool IsGssError(OM_uint32 major) { return (major & kGssErrorMask) != 0; }

// GSS_C_NT_HOSTBASED_SERVICE, 1.2.840.113554.1.2.1.4: "service@host".
unsigned char gHostBasedServiceBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04};
gss_OID_desc gHostBasedService{sizeof gHostBasedServiceBytes, gHostBasedServiceBytes};
// SPNEGO, 1.3.6.1.5.5.2: the mechanism HTTP's Negotiate names (RFC 4559);
// it carries the Kerberos token and is what proxies accept, also those that
// take raw Kerberos as well.
unsigned char gSpnegoBytes[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
gss_OID_desc gSpnego{sizeof gSpnegoBytes, gSpnegoBytes};
// Kerberos 5, 1.2.840.113554.1.2.2: asked directly only to learn why there
// are no credentials (SPNEGO's own text says only that it found no
// mechanism to negotiate).
unsigned char gKerberosBytes[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
gss_OID_desc gKerberos{sizeof gKerberosBytes, gKerberosBytes};
gss_OID_set_desc gKerberosOnly{1, &gKerberos};

using TImportName = OM_uint32 (*)(OM_uint32*, gss_buffer_desc*, gss_OID_desc*, gss_name_t*);
using TInitSecContext = OM_uint32 (*)(OM_uint32*, gss_cred_id_t, gss_ctx_id_t*, gss_name_t, gss_OID_desc*,
                                      OM_uint32, OM_uint32, gss_channel_bindings_t, gss_buffer_desc*,
                                      gss_OID_desc**, gss_buffer_desc*, OM_uint32*, OM_uint32*);
using TDeleteSecContext = OM_uint32 (*)(OM_uint32*, gss_ctx_id_t*, gss_buffer_desc*);
using TReleaseName = OM_uint32 (*)(OM_uint32*, gss_name_t*);
using TReleaseBuffer = OM_uint32 (*)(OM_uint32*, gss_buffer_desc*);
using TDisplayStatus = OM_uint32 (*)(OM_uint32*, OM_uint32, int, gss_OID_desc*, OM_uint32*, gss_buffer_desc*);
using TAcquireCred = OM_uint32 (*)(OM_uint32*, gss_name_t, OM_uint32, gss_OID_set_desc*, gss_cred_usage_t,
                                   gss_cred_id_t*, gss_OID_set_desc**, OM_uint32*);
using TReleaseCred = OM_uint32 (*)(OM_uint32*, gss_cred_id_t*);

// The loaded library. Trivially destructible: a step left behind may still
// call through it while the process ends, after static objects are gone.
struct TGssapi {
    bool Loaded = false;
    char WhyNot[320] = {};
    TImportName ImportName = nullptr;
    TInitSecContext InitSecContext = nullptr;
    TDeleteSecContext DeleteSecContext = nullptr;
    TReleaseName ReleaseName = nullptr;
    TReleaseBuffer ReleaseBuffer = nullptr;
    TDisplayStatus DisplayStatus = nullptr;
    TAcquireCred AcquireCred = nullptr;
    TReleaseCred ReleaseCred = nullptr;
};

constexpr const char* kLibraryName = "libgssapi_krb5.so.2";

void SetWhyNot(TGssapi& api, const char* what, const char* detail) {
    std::snprintf(api.WhyNot, sizeof api.WhyNot, "%s%s%s", what, detail ? ": " : "", detail ? detail : "");
}

template <class T>
bool Resolve(TGssapi& api, void* handle, const char* name, T& into) {
    into = reinterpret_cast<T>(::dlsym(handle, name));
    if (into != nullptr) return true;
    char what[96];
    std::snprintf(what, sizeof what, "GSSAPI library %s lacks %s", kLibraryName, name);
    SetWhyNot(api, what, nullptr);
    return false;
}

TGssapi LoadOnce() {
    TGssapi api;
    // Never unloaded: left-behind steps and the library's own threads may
    // run its code until the process ends.
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        SetWhyNot(api, "GSSAPI library not found (the Debian package libgssapi-krb5-2)", error);
        return api;
    }
    api.Loaded = Resolve(api, handle, "gss_import_name", api.ImportName) &&
                 Resolve(api, handle, "gss_init_sec_context", api.InitSecContext) &&
                 Resolve(api, handle, "gss_delete_sec_context", api.DeleteSecContext) &&
                 Resolve(api, handle, "gss_release_name", api.ReleaseName) &&
                 Resolve(api, handle, "gss_release_buffer", api.ReleaseBuffer) &&
                 Resolve(api, handle, "gss_display_status", api.DisplayStatus) &&
                 Resolve(api, handle, "gss_acquire_cred", api.AcquireCred) &&
                 Resolve(api, handle, "gss_release_cred", api.ReleaseCred);
    return api;
}

// Loads the library the first time it is called, on whichever thread;
// later calls (from any thread) get the same answer.
const TGssapi& Gssapi() {
    static const TGssapi api = LoadOnce();
    return api;
}

// Trivially destructible: a left-behind step may count down at the
// process's exit, after the library's static objects are gone.
std::atomic<int> gRunningSteps{0};
std::atomic<int> gAbandonedSteps{0};

// The longest token68 a proxy's challenge may carry here: as long as a
// reply head may be (a Kerberos token with a large PAC is some 12 KiB).
constexpr std::size_t kMaxToken68 = kMaxReplyHead;
constexpr std::size_t kMaxReason = 480;

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64, padding optional; false for any other byte, for
// padding inside the text, or for a text longer than kMaxToken68.
bool DecodeBase64(std::string_view text, std::string& bytes) {
    if (text.size() > kMaxToken68) return false;
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) --end;
    if (end % 4 == 1) return false;
    bytes.clear();
    bytes.reserve(end / 4 * 3 + 2);
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const int value = Base64Value(text[i]);
        if (value < 0) return false;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((group >> bits) & 0xffu));
        }
    }
    return true;
}

// One line of printable text, bounded: what GSSAPI says may hold any byte.
std::string OneLine(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    if (text.size() > kMaxReason) {
        text.resize(kMaxReason - 3);
        text += "...";
    }
    return text;
}

// Every text gss_display_status gives for `code`, joined.
std::string StatusTexts(const TGssapi& api, OM_uint32 code, int type) {
    std::string all;
    OM_uint32 context = 0;
    for (int i = 0; i < 8; ++i) {
        OM_uint32 minor = 0;
        gss_buffer_desc text{0, nullptr};
        const OM_uint32 major = api.DisplayStatus(&minor, code, type, nullptr, &context, &text);
        if (IsGssError(major)) break;
        if (text.length > 0 && text.value != nullptr) {
            if (!all.empty()) all += "; ";
            all.append(static_cast<const char*>(text.value), text.length);
        }
        api.ReleaseBuffer(&minor, &text);
        if (context == 0) break;
    }
    return all;
}

// The reason for the report: our words for what went wrong, then GSSAPI's.
std::string Describe(const TGssapi& api, const std::string& service, OM_uint32 major, OM_uint32 minor) {
    std::string lead;
    switch (major & kGssRoutineErrorMask) {
        case kGssNoCred:
            lead = "no Kerberos ticket for " + service;
            break;
        case kGssCredentialsExpired:
            lead = "the Kerberos ticket has expired";
            break;
        case kGssDefectiveToken:
            lead = "the proxy's Negotiate token is not valid";
            break;
        case kGssBadName:
        case kGssBadNameType:
            lead = "the proxy host cannot name a Kerberos service (" + service + ")";
            break;
        default:
            lead = "the Kerberos login for " + service + " failed";
            break;
    }
    std::string said = StatusTexts(api, major, kGssCodeStatus);
    if (minor != 0) {
        const std::string mech = StatusTexts(api, minor, kMechCodeStatus);
        if (!mech.empty()) said += (said.empty() ? "" : "; ") + mech;
    }
    return OneLine(said.empty() ? lead : lead + " (GSSAPI: " + said + ")");
}

// SPNEGO found no credentials of any mechanism: what Kerberos itself says
// of the user's (the ticket cache it looked in, or why it could not be
// read). Asks for them without any target: no KDC is asked.
std::string WhyNoCredentials(const TGssapi& api, const std::string& service, OM_uint32 major, OM_uint32 minor) {
    gss_cred_id_t credentials = nullptr;
    OM_uint32 krbMinor = 0;
    const OM_uint32 krbMajor =
        api.AcquireCred(&krbMinor, nullptr, 0, &gKerberosOnly, kGssInitiate, &credentials, nullptr, nullptr);
    OM_uint32 ignored = 0;
    if (credentials != nullptr) api.ReleaseCred(&ignored, &credentials);
    if (IsGssError(krbMajor)) return Describe(api, service, major, krbMinor);
    return Describe(api, service, major, minor);
}

TLoginStep FailedStep(std::string reason) {
    TLoginStep step;
    step.Kind = TLoginStep::TKind::Failed;
    step.Reason = std::move(reason);
    return step;
}

// The GSSAPI objects of one session. Shared by the session and the step
// running on its thread; whichever lets go last releases them.
struct TGssContext {
    std::string Service;  // "HTTP@host"
    std::string Principal;  // "HTTP/host", for the reasons
    gss_name_t Target = nullptr;
    gss_ctx_id_t Context = nullptr;

    TGssContext() = default;
    TGssContext(const TGssContext&) = delete;
    TGssContext& operator=(const TGssContext&) = delete;
    ~TGssContext() {
        const TGssapi& api = Gssapi();
        OM_uint32 minor = 0;
        if (Context != nullptr) api.DeleteSecContext(&minor, &Context, nullptr);
        if (Target != nullptr) api.ReleaseName(&minor, &Target);
    }
};

// One step of gss_init_sec_context: `input` is the proxy's token (empty
// for the first). Runs on the step's thread.
TLoginStep RunStep(TGssContext& gss, const std::string& input) {
    const TGssapi& api = Gssapi();
    OM_uint32 minor = 0;
    if (gss.Target == nullptr) {
        gss_buffer_desc name{gss.Service.size(), gss.Service.data()};
        const OM_uint32 major = api.ImportName(&minor, &name, &gHostBasedService, &gss.Target);
        if (IsGssError(major)) return FailedStep(Describe(api, gss.Principal, major, minor));
    }
    gss_buffer_desc in{input.size(), const_cast<char*>(input.data())};
    gss_buffer_desc out{0, nullptr};
    // No flags: no delegation (the ticket stays here), no mutual
    // authentication (the proxy's last token is not read back).
    const OM_uint32 major = api.InitSecContext(&minor, nullptr, &gss.Context, gss.Target, &gSpnego, 0, 0, nullptr,
                                               input.empty() ? nullptr : &in, nullptr, &out, nullptr, nullptr);
    TLoginStep step;
    try {
        if (!IsGssError(major) && out.length > 0 && out.value != nullptr) {
            step.Kind = TLoginStep::TKind::Send;
            step.Value = "Negotiate ";
            step.Value += Base64Encode(std::string_view(static_cast<const char*>(out.value), out.length));
        } else if ((major & kGssRoutineErrorMask) == kGssNoCred) {
            step = FailedStep(WhyNoCredentials(api, gss.Principal, major, minor));
        } else if (IsGssError(major)) {
            step = FailedStep(Describe(api, gss.Principal, major, minor));
        } else {
            step = FailedStep(major == kGssContinueNeeded
                                  ? "the Kerberos login for " + gss.Principal + " made no token to send"
                                  : "the Kerberos login for " + gss.Principal +
                                        " is complete here, yet the proxy asked again");
        }
    } catch (...) {
        SecureWipe(out.value, out.length);
        api.ReleaseBuffer(&minor, &out);
        throw;
    }
    // The token carries the authenticator: overwritten before it goes back.
    SecureWipe(out.value, out.length);
    api.ReleaseBuffer(&minor, &out);
    return step;
}

// What a step hands back to the session that waits for it.
struct TStepState {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Done = false;
    bool Abandoned = false;  // left behind before it was done (counted until it is)
    TLoginStep Result;

    void Finish(TLoginStep result) {
        std::lock_guard<std::mutex> guard(Lock);
        Result = std::move(result);
        Done = true;
        if (Abandoned) gAbandonedSteps.fetch_sub(1, std::memory_order_release);
        Changed.notify_all();
    }
};

class TGssapiSession final : public ILoginSession {
public:
    explicit TGssapiSession(std::shared_ptr<TGssContext> gss) : FGss(std::move(gss)) {}

    TAuthScheme Scheme() const override { return TAuthScheme::Negotiate; }

    TLoginStep Next(std::string_view challengeToken68, std::chrono::steady_clock::time_point deadline) override {
        if (!FSpentReason.empty()) return FailedStep(FSpentReason);
        std::string input;
        if (FRounds > 0 && challengeToken68.empty()) {
            return Spend(FailedStep("the proxy refused the Kerberos login for " + FGss->Principal +
                                    " (it asked again for Negotiate without a token)"));
        }
        if (!challengeToken68.empty() && !DecodeBase64(challengeToken68, input)) {
            return Spend(FailedStep("the proxy's Negotiate token is not base64 (or longer than " +
                                    std::to_string(kMaxToken68) + " bytes)"));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            TLoginStep late;
            late.Kind = TLoginStep::TKind::TimedOut;
            late.Reason = "the Kerberos step was not started: its time was up";
            return Spend(std::move(late));
        }
        if (gAbandonedSteps.load(std::memory_order_acquire) >= kMaxAbandonedLoginSteps) {
            return Spend(FailedStep("not tried: " + std::to_string(kMaxAbandonedLoginSteps) +
                                    " Kerberos steps given up on earlier are still running, the most the "
                                    "library keeps"));
        }
        ++FRounds;
        auto state = std::make_shared<TStepState>();
        gRunningSteps.fetch_add(1, std::memory_order_relaxed);
        try {
            // The thread holds its own references to the GSSAPI objects and
            // the state, and its own copy of the token: nothing of the
            // session's is touched once the session has gone.
            std::unique_ptr<TLibraryThread> thread =
                StartLibraryThread([gss = FGss, state, input = std::move(input)]() mutable {
                    TLoginStep result;
                    try {
                        result = RunStep(*gss, input);
                    } catch (...) {
                        result = FailedStep("out of memory in the Kerberos step");
                    }
                    // A session that has gone, or left this step behind, has
                    // let go of the objects: they are released here.
                    gss.reset();
                    state->Finish(std::move(result));
                    state.reset();
                    gRunningSteps.fetch_sub(1, std::memory_order_release);
                });
            thread->Detach();
        } catch (const std::system_error&) {
            gRunningSteps.fetch_sub(1, std::memory_order_relaxed);
            return Spend(FailedStep("no thread could be started for the Kerberos step"));
        } catch (...) {
            gRunningSteps.fetch_sub(1, std::memory_order_relaxed);
            throw;
        }

        std::unique_lock<std::mutex> lock(state->Lock);
        if (!state->Changed.wait_until(lock, deadline, [&] { return state->Done; })) {
            state->Abandoned = true;
            gAbandonedSteps.fetch_add(1, std::memory_order_relaxed);
            TLoginStep left;
            left.Kind = TLoginStep::TKind::TimedOut;
            left.Reason = "the Kerberos step for " + FGss->Principal +
                          " did not end in time (a KDC that does not answer?); it was left running";
            return Spend(std::move(left));
        }
        TLoginStep result = std::move(state->Result);
        if (result.Kind != TLoginStep::TKind::Send) return Spend(std::move(result));
        return result;
    }

private:
    // A session whose step failed or was left behind makes no more.
    TLoginStep Spend(TLoginStep step) {
        FSpentReason = step.Reason.empty() ? "the Kerberos login has ended" : step.Reason;
        return step;
    }

    std::shared_ptr<TGssContext> FGss;
    int FRounds = 0;
    std::string FSpentReason;
};

// The host as the service name's host part: an IPv6 literal without its
// brackets; nothing that could change the name (no "@", "/", space or
// control byte).
bool ServiceHost(std::string_view host, std::string& out) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || host.size() > 255) return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == ':';
        if (!ok) return false;
    }
    out.assign(host);
    return true;
}

}  // namespace

TLoginStart StartGssapiNegotiate(const TLoginIdentity& identity) {
    std::string host;
    if (!ServiceHost(identity.ProxyHost, host)) {
        return TLoginStart{nullptr, "the proxy host cannot name a Kerberos service (HTTP/<host>)"};
    }
    const TGssapi& api = Gssapi();
    if (!api.Loaded) return TLoginStart{nullptr, api.WhyNot};
    auto gss = std::make_shared<TGssContext>();
    gss->Service = "HTTP@" + host;
    gss->Principal = "HTTP/" + host;
    return TLoginStart{std::make_unique<TGssapiSession>(std::move(gss)), {}};
}

int GssapiStepsRunning() { return gRunningSteps.load(std::memory_order_acquire); }

int GssapiStepsAbandoned() { return gAbandonedSteps.load(std::memory_order_acquire); }

}  // namespace upcheck::detail
