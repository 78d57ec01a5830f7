// NTLM and Negotiate through SSPI.
//
// secur32.dll is loaded at the first login, from the system folder only
// (LOAD_LIBRARY_SEARCH_SYSTEM32: never the program's folder, the current
// folder or PATH, where anyone who can write a file could put a DLL of
// their own), and stays loaded until the process ends: a call left running
// may still be inside it, and nothing may be freed in the DLL's detach. Its
// functions come from the table of InitSecurityInterfaceW.
//
// Credentials: the logged-on user's when the identity has no user name,
// else the user name and password given ("DOMAIN\user"; "user@domain" as
// one user principal name without a domain; "user"). The identity's texts
// are the library's texts, in the ANSI code page as the settings are read,
// and are handed to the package in UTF-16. The UTF-16 password lies in a
// buffer that is overwritten as soon as AcquireCredentialsHandleW has
// returned, whatever it returned, and when a session ends before it was
// needed.
//
// Each step (AcquireCredentialsHandleW the first time, then
// InitializeSecurityContextW for "HTTP/<proxy host>") runs on a library
// thread (platform/f_Thread.h), because a package may block in it: Kerberos
// asks a KDC for a ticket, and a KDC that takes connections and never
// answers held such a call for about 28 s under Wine.
// The session waits for the step until the deadline; then it leaves it
// (TimedOut) and the step's thread ends on its own, freeing the handles when
// it is the last to hold them. Such a thread holds the DLL's module until it
// ends (f_Thread_win32.cpp), so the code it runs stays mapped after the
// host's FreeLibrary. Left calls are capped: while kMaxLeftSecurityCalls of
// them are still running in the process, no step is started and the step
// fails at once with words that say why.
//
// Tokens: a package's output token may carry what is made from the password
// (an NTLMv2 response); it is written into a buffer of the session's own
// (the package's largest token; ISC_REQ_ALLOCATE_MEMORY is not used, since
// Wine's Kerberos package does not do it), which is overwritten after the
// step, and handed out only inside a TSecretText.
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <security.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/f_SecurityLogin.h"
#include "platform/f_Sspi_win32.h"
#include "platform/f_TextEncoding_win32.h"
#include "platform/f_Thread.h"
#include "protocol/f_HttpCodec.h"

namespace upcheck {

namespace {

// The most steps left running after their session gave up on them,
// process-wide. Each holds a thread (in a 32-bit host, its stack reserve
// out of 2 GiB) and a reference to the DLL for as long as the package
// holds it; a few are normal where a KDC is unreachable and every test
// gives up on its ticket request.
constexpr int kMaxLeftSecurityCalls = 8;

// The bounds of a step's output buffer around the largest token the
// package names (a Kerberos token with a large group list takes tens of
// KiB; a package that names an absurd size gets the upper bound).
constexpr std::size_t kMinTokenBuffer = 4096;
constexpr std::size_t kMaxTokenBuffer = 256 * 1024;

// Trivially destructible: a left step may still count down at the
// process's end, after the static objects are gone.
std::atomic<int> gLeftCalls{0};

// ---- secur32.dll -----------------------------------------------------------

struct TSecurityLibrary {
    PSecurityFunctionTableW Table = nullptr;
    DWORD Error = 0;
    const char* Failed = nullptr;  // the step that failed: words for the report
};

INIT_ONCE gLoadOnce = INIT_ONCE_STATIC_INIT;
TSecurityLibrary gLibrary;  // written once, inside gLoadOnce

BOOL CALLBACK LoadSecurityLibrary(PINIT_ONCE, PVOID, PVOID*) {
    HMODULE module = ::LoadLibraryExW(L"secur32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        gLibrary.Error = ::GetLastError();
        gLibrary.Failed = "secur32.dll could not be loaded from the system folder";
        return TRUE;
    }
    const auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
        reinterpret_cast<void*>(::GetProcAddress(module, "InitSecurityInterfaceW")));
    PSecurityFunctionTableW table = init != nullptr ? init() : nullptr;
    if (table == nullptr || table->AcquireCredentialsHandleW == nullptr ||
        table->InitializeSecurityContextW == nullptr || table->FreeCredentialsHandle == nullptr ||
        table->DeleteSecurityContext == nullptr || table->FreeContextBuffer == nullptr) {
        gLibrary.Error = init == nullptr ? ::GetLastError() : 0;
        gLibrary.Failed = "secur32.dll has no usable InitSecurityInterfaceW";
        return TRUE;  // the module stays loaded: freeing it gains nothing
    }
    gLibrary.Table = table;
    return TRUE;
}

const TSecurityLibrary& SecurityLibrary() {
    ::InitOnceExecuteOnce(&gLoadOnce, LoadSecurityLibrary, nullptr, nullptr);
    return gLibrary;
}

// ---- the identity ------------------------------------------------------------

// A UTF-16 text whose blocks are overwritten when they are given back.
using TWideSecret = std::vector<wchar_t, TWipingAllocator<wchar_t>>;

// `text` (the ANSI code page) in UTF-16, without a terminating zero.
void AnsiToWideSecret(std::string_view text, TWideSecret& out) {
    out.clear();
    if (text.empty()) return;
    const int length = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (needed <= 0) return;
    out.resize(static_cast<std::size_t>(needed));  // one block: nothing is copied on the way
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), length, out.data(), needed);
}

void Wipe(TWideSecret& text) noexcept {
    if (!text.empty()) ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

// ---- one login -----------------------------------------------------------

const char* PackageName(TAuthScheme scheme) { return scheme == TAuthScheme::Negotiate ? "Negotiate" : "NTLM"; }

// What the steps of one login share: the handles, and the identity until the
// credentials are acquired. One step at a time uses it (the session starts
// the next only after the last has ended); the last holder frees it.
struct TLoginContext {
    TLoginContext() { SecInvalidateHandle(&Credentials); SecInvalidateHandle(&Context); }
    TLoginContext(const TLoginContext&) = delete;
    TLoginContext& operator=(const TLoginContext&) = delete;
    ~TLoginContext() {
        WipeIdentity();
        if (HaveContext) Sspi->DeleteSecurityContext(&Context);
        if (HaveCredentials) Sspi->FreeCredentialsHandle(&Credentials);
    }
    void WipeIdentity() noexcept {
        Wipe(Password);
        User.clear();
        Domain.clear();
    }

    PSecurityFunctionTableW Sspi = nullptr;
    TAuthScheme Scheme = TAuthScheme::Ntlm;
    std::wstring Package;   // L"NTLM", L"Negotiate"
    std::wstring Target;    // L"HTTP/<proxy host>"
    std::string TargetText; // the same, for the report
    bool Explicit = false;  // false: the logged-on user
    std::wstring User;
    std::wstring Domain;
    TWideSecret Password;
    std::string Whose;      // "the logged-on user", "user alice": words for the report
    std::size_t MaxToken = 0;  // the package's largest token (QuerySecurityPackageInfoW)

    CredHandle Credentials;
    bool HaveCredentials = false;
    CtxtHandle Context;
    bool HaveContext = false;
    bool Ended = false;  // the package has made its last token
};

TLoginStep Failure(std::string reason) {
    TLoginStep step;
    step.Kind = TLoginStep::TKind::Failed;
    step.Reason = std::move(reason);
    return step;
}

// The package's output token, in a buffer of our own of the package's
// largest token (Wine's packages do not allocate one), overwritten when it
// is given back.
class TOutputToken {
public:
    explicit TOutputToken(std::size_t size) : FBytes(size) {
        FBuffer.BufferType = SECBUFFER_TOKEN;
        FBuffer.cbBuffer = static_cast<unsigned long>(FBytes.size());
        FBuffer.pvBuffer = FBytes.data();
        FDesc.ulVersion = SECBUFFER_VERSION;
        FDesc.cBuffers = 1;
        FDesc.pBuffers = &FBuffer;
    }
    TOutputToken(const TOutputToken&) = delete;
    TOutputToken& operator=(const TOutputToken&) = delete;
    ~TOutputToken() { ::SecureZeroMemory(FBytes.data(), FBytes.size()); }
    SecBufferDesc* Desc() { return &FDesc; }
    std::string_view Bytes() const {
        if (FBuffer.pvBuffer != FBytes.data() || FBuffer.cbBuffer > FBytes.size()) return {};
        return std::string_view(FBytes.data(), FBuffer.cbBuffer);
    }

private:
    std::vector<char, TWipingAllocator<char>> FBytes;
    SecBuffer FBuffer{};
    SecBufferDesc FDesc{};
};

TLoginStep AcquireCredentials(TLoginContext& c) {
    SEC_WINNT_AUTH_IDENTITY_W identity{};
    if (c.Explicit) {
        identity.User = reinterpret_cast<unsigned short*>(c.User.data());
        identity.UserLength = static_cast<unsigned long>(c.User.size());
        identity.Domain = c.Domain.empty() ? nullptr : reinterpret_cast<unsigned short*>(c.Domain.data());
        identity.DomainLength = static_cast<unsigned long>(c.Domain.size());
        // A password that is empty still points somewhere: a null one would
        // mean the logged-on user's.
        static wchar_t empty[1] = {L'\0'};
        identity.Password = reinterpret_cast<unsigned short*>(c.Password.empty() ? empty : c.Password.data());
        identity.PasswordLength = static_cast<unsigned long>(c.Password.size());
        identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    }
    TimeStamp expiry{};
    const SECURITY_STATUS status = c.Sspi->AcquireCredentialsHandleW(
        nullptr, c.Package.data(), SECPKG_CRED_OUTBOUND, nullptr, c.Explicit ? &identity : nullptr, nullptr, nullptr,
        &c.Credentials, &expiry);
    ::SecureZeroMemory(&identity, sizeof identity);
    c.WipeIdentity();
    if (status != SEC_E_OK) {
        return Failure("AcquireCredentialsHandle for " + std::string(PackageName(c.Scheme)) + " with " + c.Whose +
                       ": " + win32::SecurityStatusText(status));
    }
    c.HaveCredentials = true;
    TLoginStep done;
    done.Kind = TLoginStep::TKind::Send;
    return done;
}

// One step of the login: the credentials the first time, then the next
// token for `input` (empty the first time). Runs on a step's thread.
TLoginStep RunStep(TLoginContext& c, const std::string& input) {
    if (!c.HaveCredentials) {
        TLoginStep acquired = AcquireCredentials(c);
        if (acquired.Kind != TLoginStep::TKind::Send) return acquired;
    }
    SecBuffer inBuffer{};
    inBuffer.BufferType = SECBUFFER_TOKEN;
    inBuffer.cbBuffer = static_cast<unsigned long>(input.size());
    inBuffer.pvBuffer = const_cast<char*>(input.data());
    SecBufferDesc inDesc{};
    inDesc.ulVersion = SECBUFFER_VERSION;
    inDesc.cBuffers = 1;
    inDesc.pBuffers = &inBuffer;
    TOutputToken output(c.MaxToken);
    CtxtHandle made;
    SecInvalidateHandle(&made);
    ULONG attributes = 0;
    TimeStamp expiry{};
    const ULONG wanted = ISC_REQ_CONNECTION;
    SECURITY_STATUS status = c.Sspi->InitializeSecurityContextW(
        &c.Credentials, c.HaveContext ? &c.Context : nullptr, c.Target.data(), wanted, 0, SECURITY_NATIVE_DREP,
        c.HaveContext ? &inDesc : nullptr, 0, c.HaveContext ? &c.Context : &made, output.Desc(), &attributes, &expiry);
    const bool madeContext = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || status == SEC_I_COMPLETE_NEEDED ||
                             status == SEC_I_COMPLETE_AND_CONTINUE;
    if (madeContext && !c.HaveContext) {
        c.Context = made;
        c.HaveContext = true;
    }
    if (!madeContext) {
        return Failure("InitializeSecurityContext (" + std::string(PackageName(c.Scheme)) + ", " + c.Whose + ", " +
                       c.TargetText + "): " + win32::SecurityStatusText(status));
    }
    if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
        const SECURITY_STATUS completed =
            c.Sspi->CompleteAuthToken != nullptr ? c.Sspi->CompleteAuthToken(&c.Context, output.Desc())
                                                 : SEC_E_UNSUPPORTED_FUNCTION;
        if (completed != SEC_E_OK) {
            return Failure("CompleteAuthToken (" + std::string(PackageName(c.Scheme)) +
                           "): " + win32::SecurityStatusText(completed));
        }
    }
    if (status == SEC_E_OK || status == SEC_I_COMPLETE_NEEDED) c.Ended = true;
    const std::string_view token = output.Bytes();
    if (token.empty()) {
        return Failure(std::string("the ") + PackageName(c.Scheme) + " package had no token to send for " +
                       c.TargetText + " (" + win32::SecurityStatusText(status) + ")");
    }
    TLoginStep step;
    step.Kind = TLoginStep::TKind::Send;
    const TSecretText encoded = Base64Encode(token);
    step.Value.reserve(16 + encoded.size());
    step.Value += PackageName(c.Scheme);
    step.Value += ' ';
    step.Value += encoded;
    return step;
}

// One step's hand-over between its thread and the session that waits.
struct TStepState {
    SRWLOCK Lock = SRWLOCK_INIT;
    CONDITION_VARIABLE Ended = CONDITION_VARIABLE_INIT;
    bool Finished = false;
    bool Left = false;  // the session gave up on it before it ended (counted until it does)
    std::string Input;
    TLoginStep Result;
};

class TSspiSession final : public ILoginSession {
public:
    explicit TSspiSession(std::shared_ptr<TLoginContext> context) : FContext(std::move(context)) {}

    TAuthScheme Scheme() const override { return FContext->Scheme; }

    TLoginStep Next(std::string_view challengeToken68, std::chrono::steady_clock::time_point deadline) override {
        const char* package = PackageName(FContext->Scheme);
        if (FLeft) {
            return Failure(std::string("an earlier ") + package + " step did not end in time; the login cannot go on");
        }
        // No step runs now: the context is this thread's to read.
        if (FContext->Ended) {
            return Failure(std::string("the ") + package + " login had ended with its last token, and the proxy "
                           "asked again: it refused the login");
        }
        auto state = std::make_shared<TStepState>();
        if (!FStarted && !challengeToken68.empty()) {
            return Failure(std::string("the proxy sent a challenge token before the opening ") + package + " token");
        }
        if (FStarted) {
            if (challengeToken68.empty()) {
                return Failure(std::string("the proxy's 407 carries no ") + package +
                               " token to answer: it refused the login");
            }
            if (challengeToken68.size() > win32::kMaxChallengeToken68) {
                return Failure(std::string("the proxy's ") + package + " token is longer than " +
                               std::to_string(win32::kMaxChallengeToken68) + " characters");
            }
            if (!win32::DecodeToken68(challengeToken68, state->Input)) {
                return Failure(std::string("the proxy's ") + package + " token is not valid base64");
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return TimedOut();
        if (gLeftCalls.load(std::memory_order_acquire) >= kMaxLeftSecurityCalls) {
            return Failure("not started: " + std::to_string(kMaxLeftSecurityCalls) +
                           " security calls given up on earlier are still running, the most the library keeps");
        }
        FStarted = true;
        try {
            std::unique_ptr<TLibraryThread> thread = StartLibraryThread([context = FContext, state] {
                TLoginStep result;
                try {
                    result = RunStep(*context, state->Input);
                } catch (...) {
                    result = TLoginStep{};
                    result.Kind = TLoginStep::TKind::Failed;
                    result.Reason = "out of memory in the security call";
                }
                ::AcquireSRWLockExclusive(&state->Lock);
                state->Result = std::move(result);
                state->Finished = true;
                if (state->Left) gLeftCalls.fetch_sub(1, std::memory_order_release);
                ::ReleaseSRWLockExclusive(&state->Lock);
                ::WakeAllConditionVariable(&state->Ended);
            });
            thread->Detach();
        } catch (const std::system_error&) {
            FStarted = false;
            return Failure("no thread could be started for the security call");
        }
        ::AcquireSRWLockExclusive(&state->Lock);
        while (!state->Finished) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            ::SleepConditionVariableSRW(&state->Ended, &state->Lock,
                                        static_cast<DWORD>(wait < 0x7FFFFFFF ? wait : 0x7FFFFFFF), 0);
        }
        if (!state->Finished) {
            state->Left = true;
            gLeftCalls.fetch_add(1, std::memory_order_relaxed);
            ::ReleaseSRWLockExclusive(&state->Lock);
            FLeft = true;
            return TimedOut();
        }
        TLoginStep result = std::move(state->Result);
        ::ReleaseSRWLockExclusive(&state->Lock);
        return result;
    }

private:
    TLoginStep TimedOut() const {
        TLoginStep step;
        step.Kind = TLoginStep::TKind::TimedOut;
        step.Reason = std::string("the ") + PackageName(FContext->Scheme) + " security call for " +
                      FContext->TargetText + " did not end in time";
        return step;
    }

    std::shared_ptr<TLoginContext> FContext;
    bool FStarted = false;  // the opening step has run
    bool FLeft = false;     // a step was left running: no further step
};

}  // namespace

namespace detail {

TLoginStart StartPlatformLogin(TAuthScheme scheme, const TLoginIdentity& identity) {
    if (scheme != TAuthScheme::Ntlm && scheme != TAuthScheme::Negotiate) {
        return TLoginStart{nullptr, "no connection-bound login for this scheme"};
    }
    const TSecurityLibrary& library = SecurityLibrary();
    if (library.Table == nullptr) {
        std::string why = library.Failed != nullptr ? library.Failed : "secur32.dll is not usable";
        if (library.Error != 0) why += " (error " + std::to_string(library.Error) + ")";
        return TLoginStart{nullptr, std::move(why)};
    }
    // The package's largest token, for the buffer each step writes into.
    // Asking for the package also says whether it is installed.
    const wchar_t* package = scheme == TAuthScheme::Negotiate ? L"Negotiate" : L"NTLM";
    PSecPkgInfoW info = nullptr;
    const SECURITY_STATUS queried =
        library.Table->QuerySecurityPackageInfoW != nullptr
            ? library.Table->QuerySecurityPackageInfoW(const_cast<wchar_t*>(package), &info)
            : SEC_E_UNSUPPORTED_FUNCTION;
    std::size_t maxToken = 0;
    if (queried == SEC_E_OK && info != nullptr) maxToken = info->cbMaxToken;
    if (info != nullptr) library.Table->FreeContextBuffer(info);
    if (queried != SEC_E_OK) {
        return TLoginStart{nullptr, std::string("the security package ") + PackageName(scheme) +
                                        " is not available: " + win32::SecurityStatusText(queried)};
    }
    auto context = std::make_shared<TLoginContext>();
    context->Sspi = library.Table;
    context->MaxToken = maxToken < kMinTokenBuffer ? kMinTokenBuffer
                        : maxToken > kMaxTokenBuffer ? kMaxTokenBuffer
                                                     : maxToken;
    context->Scheme = scheme;
    context->Package = scheme == TAuthScheme::Negotiate ? L"Negotiate" : L"NTLM";
    context->TargetText = "HTTP/" + std::string(identity.ProxyHost);
    context->Target = win32::ToWide(context->TargetText, CP_ACP);
    context->Explicit = !identity.User.empty();
    if (context->Explicit) {
        const std::string_view user = identity.User;
        const std::size_t backslash = user.find('\\');
        if (backslash != std::string_view::npos) {
            context->Domain = win32::ToWide(user.substr(0, backslash), CP_ACP);
            context->User = win32::ToWide(user.substr(backslash + 1), CP_ACP);
        } else {
            // "user@domain" is a user principal name, given whole and
            // without a domain; "user" stands alone.
            context->User = win32::ToWide(user, CP_ACP);
        }
        AnsiToWideSecret(identity.Password, context->Password);
        context->Whose = "user " + std::string(user);
    } else {
        context->Whose = "the logged-on user";
    }
    return TLoginStart{std::make_unique<TSspiSession>(std::move(context)), {}};
}

}  // namespace detail

}  // namespace upcheck
