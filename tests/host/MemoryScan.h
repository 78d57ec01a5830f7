// Reading a host process's own memory for copies of a secret: the secret is
// held masked (TMaskedText), its forms are searched piece by piece in every
// readable mapping (ScanOwnMemory), and the scan reads into a scratch window
// of its own that it overwrites, so that searching leaves no copy behind.
// Release builds only: the sanitizers' shadow mappings are too large to read.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace upcheck::host_test {

// Random bytes for keys and passwords, from the system's random source.
inline std::uint64_t RandomWord() {
    static std::mt19937_64 engine{std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
    return engine();
}

// A text held masked: byte i is stored as text[i] XOR key[i]. A clear byte
// exists only for a moment, in a register, while it is used.
class TMaskedText {
public:
    // A random password of letters and digits (texts that the user
    // configuration, squid's helper and microsocks all take as they are).
    static TMaskedText RandomPassword(std::size_t length) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        TMaskedText out;
        for (std::size_t i = 0; i < length; ++i) out.Push(static_cast<unsigned char>(kAlphabet[RandomWord() % 62]));
        return out;
    }
    // A text that is no secret (the user name, framing bytes), masked so that
    // it can be joined with secret ones.
    static TMaskedText Of(std::string_view plain) {
        TMaskedText out;
        for (char c : plain) out.Push(static_cast<unsigned char>(c));
        return out;
    }

    // A text that another process masked and handed over: byte i of the
    // text is masked[i] XOR key[i].
    static TMaskedText FromMasked(const unsigned char* masked, const unsigned char* key, std::size_t length) {
        TMaskedText out;
        out.FMasked.assign(masked, masked + length);
        out.FKey.assign(key, key + length);
        return out;
    }

    std::size_t Size() const { return FMasked.size(); }
    unsigned char At(std::size_t i) const { return static_cast<unsigned char>(FMasked[i] ^ FKey[i]); }
    // Does the memory at `p` hold the `length` bytes of this text from `offset` on?
    bool MatchesAt(const unsigned char* p, std::size_t offset, std::size_t length) const {
        for (std::size_t i = 0; i < length; ++i) {
            if ((p[i] ^ FKey[offset + i]) != FMasked[offset + i]) return false;
        }
        return true;
    }
    // Writes the clear text to `out` (for the planted copies alone).
    void RevealInto(unsigned char* out) const {
        for (std::size_t i = 0; i < FMasked.size(); ++i) out[i] = At(i);
    }

    TMaskedText operator+(const TMaskedText& other) const {
        TMaskedText out;
        for (std::size_t i = 0; i < Size(); ++i) out.Push(At(i));
        for (std::size_t i = 0; i < other.Size(); ++i) out.Push(other.At(i));
        return out;
    }

    // The Base64 form, masked with a key of its own.
    TMaskedText Base64() const {
        static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        TMaskedText out;
        std::size_t i = 0;
        for (; i + 3 <= Size(); i += 3) {
            const unsigned v = At(i) << 16 | At(i + 1) << 8 | At(i + 2);
            for (int shift : {18, 12, 6, 0}) out.Push(static_cast<unsigned char>(kDigits[v >> shift & 63]));
        }
        const std::size_t left = Size() - i;
        if (left > 0) {
            const unsigned v = At(i) << 16 | (left == 2 ? At(i + 1) << 8 : 0u);
            out.Push(static_cast<unsigned char>(kDigits[v >> 18 & 63]));
            out.Push(static_cast<unsigned char>(kDigits[v >> 12 & 63]));
            out.Push(left == 2 ? static_cast<unsigned char>(kDigits[v >> 6 & 63]) : '=');
            out.Push('=');
        }
        return out;
    }

private:
    void Push(unsigned char clear) {
        const auto key = static_cast<unsigned char>(RandomWord() | 1);  // never 0: no byte is stored as it is
        FKey.push_back(key);
        FMasked.push_back(static_cast<unsigned char>(clear ^ key));
    }

    std::vector<unsigned char> FMasked;
    std::vector<unsigned char> FKey;
};

// The forms of one password that must not be found. A copy counts when any
// piece of kPiece bytes of it is found (a freed heap block keeps most of a
// text, but the allocator writes its own links over the first bytes); a
// piece must take at least half its bytes from the password (the framing
// and the user name alone are no secret). Where the password follows
// verbatim, only pieces that take in the framing before it count: the rest
// is a copy of the clear password, counted as that.
inline constexpr std::size_t kPiece = 8;

struct TSecretForm {
    const char* Name;
    TMaskedText Text;
    std::size_t SecretFrom = 0;  // the first byte that depends on the password
    bool Verbatim = false;       // from SecretFrom on, the clear password itself
};

// --- reading the process's own memory -----------------------------------------

struct TRegion {
    std::uintptr_t Begin = 0, End = 0;
    std::string Name;  // path, [heap], [stack], ... or "anonymous"
};

inline std::vector<TRegion> ReadableRegions() {
    std::vector<TRegion> regions;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms, offset, device, inode, name;
        in >> range >> perms >> offset >> device >> inode;
        std::getline(in >> std::ws, name);
        if (perms.empty() || perms[0] != 'r') continue;
        TRegion r;
        const std::size_t dash = range.find('-');
        r.Begin = std::stoull(range.substr(0, dash), nullptr, 16);
        r.End = std::stoull(range.substr(dash + 1), nullptr, 16);
        r.Name = name.empty() ? "anonymous" : name;
        regions.push_back(std::move(r));
    }
    return regions;
}

struct TScanResult {
    std::vector<int> Copies;            // per form: places where a copy (whole or in part) starts
    std::vector<std::string> Where;     // per form: the first of these places
    std::vector<std::string> Unread;    // regions /proc/self/mem would not give
    std::uint64_t BytesRead = 0;
    bool ReadHeap = false;
    int ReadAnonymous = 0;              // thread stacks and other anonymous mappings among them
};

// Reads every readable mapping through /proc/self/mem, a window at a time,
// into a scratch mapping of its own (left out of the scan and overwritten
// after each window, so that reading leaves no copy behind), and finds the
// places where a copy of each form starts.
inline TScanResult ScanOwnMemory(const std::vector<TSecretForm>& forms) {
    // The pieces, by their first byte (the byte is only an index here).
    struct TPiece {
        std::size_t Form;
        std::size_t Offset;
    };
    std::array<std::vector<TPiece>, 256> byFirst;
    for (std::size_t f = 0; f < forms.size(); ++f) {
        const TSecretForm& form = forms[f];
        for (std::size_t o = 0; o + kPiece <= form.Text.Size(); ++o) {
            if (o + kPiece < form.SecretFrom + kPiece / 2) continue;
            if (form.Verbatim && o >= form.SecretFrom) break;
            byFirst[form.Text.At(o)].push_back({f, o});
        }
    }

    constexpr std::size_t kWindow = 1 << 20;
    const std::size_t scratchSize = kWindow + kPiece;
    void* mapped = ::mmap(nullptr, scratchSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::runtime_error("mmap of the scratch window failed");
    auto* scratch = static_cast<unsigned char*>(mapped);
    const auto scratchBegin = reinterpret_cast<std::uintptr_t>(scratch);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        ::munmap(mapped, scratchSize);
        throw std::runtime_error("cannot open /proc/self/mem");
    }

    TScanResult result;
    result.Copies.assign(forms.size(), 0);
    result.Where.assign(forms.size(), std::string());
    std::vector<std::set<std::uintptr_t>> starts(forms.size());
    const std::vector<TRegion> regions = ReadableRegions();
    for (const TRegion& region : regions) {
        if (region.Begin < scratchBegin + scratchSize && scratchBegin < region.End) continue;
        bool readAll = true;
        for (std::uintptr_t at = region.Begin; at < region.End; at += kWindow) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uintptr_t>(region.End - at, scratchSize));
            const ssize_t got = ::pread(mem, scratch, want, static_cast<off_t>(at));
            if (got <= 0) {
                readAll = false;
                break;
            }
            const auto have = static_cast<std::size_t>(got);
            result.BytesRead += std::min(have, kWindow);
            const std::size_t positions = have < kPiece ? 0 : std::min(have - kPiece + 1, kWindow);
            for (std::size_t i = 0; i < positions; ++i) {
                for (const TPiece& piece : byFirst[scratch[i]]) {
                    const TSecretForm& form = forms[piece.Form];
                    if (!form.Text.MatchesAt(scratch + i, piece.Offset, kPiece)) continue;
                    const std::uintptr_t start = at + i - piece.Offset;
                    if (!starts[piece.Form].insert(start).second) continue;
                    if (starts[piece.Form].size() <= 6) {
                        char place[64];
                        std::snprintf(place, sizeof place, " +0x%zx", static_cast<std::size_t>(start - region.Begin));
                        result.Where[piece.Form] += "\n    " + region.Name + place;
                    }
                }
            }
            ::explicit_bzero(scratch, have);
            if (have < want) {
                readAll = false;
                break;
            }
        }
        if (!readAll) {
            result.Unread.push_back(region.Name);
        } else if (region.Name == "[heap]") {
            result.ReadHeap = true;
        } else if (region.Name == "anonymous") {
            ++result.ReadAnonymous;
        }
    }
    ::close(mem);
    ::munmap(mapped, scratchSize);
    for (std::size_t f = 0; f < forms.size(); ++f) result.Copies[f] = static_cast<int>(starts[f].size());
    return result;
}

// The kernel's own pages, which /proc/self/mem does not give out.
inline bool KernelRegion(const std::string& name) { return name.rfind("[vvar", 0) == 0 || name == "[vsyscall]"; }

// Fails the test for each form that the scan found, naming where.
inline void ExpectNoCopy(const std::vector<TSecretForm>& forms, const char* when) {
    const TScanResult scan = ScanOwnMemory(forms);
    EXPECT_TRUE(scan.ReadHeap) << when << ": the heap was not read";
    EXPECT_GT(scan.ReadAnonymous, 0) << when << ": no anonymous mapping (thread stacks) was read";
    for (const std::string& name : scan.Unread) EXPECT_TRUE(KernelRegion(name)) << when << ": could not read " << name;
    std::string summary;
    for (std::size_t f = 0; f < forms.size(); ++f)
        summary += std::string(f == 0 ? " " : ", ") + forms[f].Name + " " + std::to_string(scan.Copies[f]);
    std::printf("[ scan     ] copies %s (%llu MiB read):%s\n", when,
                static_cast<unsigned long long>(scan.BytesRead >> 20), summary.c_str());
    for (std::size_t f = 0; f < forms.size(); ++f)
        EXPECT_EQ(scan.Copies[f], 0) << when << ": " << forms[f].Name << " found at" << scan.Where[f];
}

}  // namespace upcheck::host_test
