// The hashes the proxy logins need, our own small implementations: MD5
// (RFC 1321) and SHA-256 (FIPS 180-4) for Digest, MD4 (RFC 1320) for the NT
// hash and HMAC-MD5 (RFC 2104) for NTLMv2. Plain functions on bytes.
//
// They hash passwords, so nothing they hold is left behind: a hash state
// overwrites its buffer and chaining values when it is destroyed and after
// Final, and a digest (TDigestBytes) overwrites its bytes when it is
// destroyed. The hex of a digest is a secret text.
//
// Each object is for one thread at a time; distinct objects may be used on
// any threads. None of them allocates, except the hex texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/f_SecretText.h"

namespace upcheck {

// The bytes of one digest (or of a key made from one). Copies are plain
// copies; each one overwrites its bytes when it is destroyed.
template <std::size_t N>
class TDigestBytes {
public:
    static constexpr std::size_t kSize = N;

    TDigestBytes() noexcept = default;
    TDigestBytes(const TDigestBytes&) noexcept = default;
    TDigestBytes& operator=(const TDigestBytes&) noexcept = default;
    ~TDigestBytes() { SecureWipe(FBytes.data(), FBytes.size()); }

    static constexpr std::size_t size() noexcept { return N; }
    const std::uint8_t* data() const noexcept { return FBytes.data(); }
    std::uint8_t* data() noexcept { return FBytes.data(); }
    std::uint8_t operator[](std::size_t i) const noexcept { return FBytes[i]; }
    std::uint8_t& operator[](std::size_t i) noexcept { return FBytes[i]; }
    // The bytes as a text of N bytes (for hashing them again, or as a key).
    std::string_view View() const noexcept { return std::string_view(reinterpret_cast<const char*>(FBytes.data()), N); }

    friend bool operator==(const TDigestBytes& a, const TDigestBytes& b) noexcept { return a.FBytes == b.FBytes; }

private:
    std::array<std::uint8_t, N> FBytes{};
};

using TMd4Digest = TDigestBytes<16>;
using TMd5Digest = TDigestBytes<16>;
using TSha256Digest = TDigestBytes<32>;

// Two lower-case hex digits per byte ("9e107d9d..."), as Digest logins write
// a hash. A secret text: the bytes may be a hash of a password.
TSecretText HexLower(std::string_view bytes);
template <std::size_t N>
TSecretText HexLower(const TDigestBytes<N>& digest) {
    return HexLower(digest.View());
}

// The message block, its fill and the message length that MD4, MD5 and
// SHA-256 share (64-byte blocks, a 64-bit bit count at the end).
struct THashBlock {
    std::array<std::uint8_t, 64> Bytes{};
    std::size_t Used = 0;        // bytes of Bytes filled
    std::uint64_t Length = 0;    // bytes of message taken so far
    void Wipe() noexcept;
};

// What MD4, MD5 and SHA-256 share (the Merkle-Damgard frame): the chaining
// values, the block being filled, Update, the padding of Final, and the
// wiping. `THash` brings its first chaining values (kInitial) and its
// compression function (Compress); `BigEndian` is the byte order of its
// words and of the length at the end (SHA-256's; MD4 and MD5 are
// little-endian). Update as often as needed, then Final; Final wipes the
// state and starts over, so the object may hash the next message.
template <class THash, std::size_t Words, bool BigEndian>
class TBlockHash {
public:
    using TDigest = TDigestBytes<Words * 4>;

    TBlockHash(const TBlockHash&) = delete;
    TBlockHash& operator=(const TBlockHash&) = delete;

    void Update(std::string_view bytes) noexcept;
    TDigest Final() noexcept;

protected:
    TBlockHash() noexcept { Reset(); }
    ~TBlockHash();

    std::array<std::uint32_t, Words> FState{};

private:
    void Reset() noexcept;

    THashBlock FBlock;
};

// MD4 (RFC 1320).
class TMd4 : public TBlockHash<TMd4, 4, false> {
private:
    friend class TBlockHash<TMd4, 4, false>;
    static const std::array<std::uint32_t, 4> kInitial;
    void Compress(const std::uint8_t* block) noexcept;
};

// MD5 (RFC 1321).
class TMd5 : public TBlockHash<TMd5, 4, false> {
private:
    friend class TBlockHash<TMd5, 4, false>;
    static const std::array<std::uint32_t, 4> kInitial;
    void Compress(const std::uint8_t* block) noexcept;
};

// SHA-256 (FIPS 180-4).
class TSha256 : public TBlockHash<TSha256, 8, true> {
private:
    friend class TBlockHash<TSha256, 8, true>;
    static const std::array<std::uint32_t, 8> kInitial;
    void Compress(const std::uint8_t* block) noexcept;
};

extern template class TBlockHash<TMd4, 4, false>;
extern template class TBlockHash<TMd5, 4, false>;
extern template class TBlockHash<TSha256, 8, true>;

// HMAC-MD5 (RFC 2104) with the key given at construction (a key longer than
// 64 bytes is hashed first). Final gives the code and starts over with the
// same key. The object keeps the padded key until it is destroyed, and
// overwrites it then.
class THmacMd5 {
public:
    explicit THmacMd5(std::string_view key) noexcept;
    THmacMd5(const THmacMd5&) = delete;
    THmacMd5& operator=(const THmacMd5&) = delete;
    ~THmacMd5();

    void Update(std::string_view bytes) noexcept;
    TMd5Digest Final() noexcept;

private:
    void Start() noexcept;

    std::array<std::uint8_t, 64> FKey{};  // the key, padded with zeros to the block size
    TMd5 FInner;
};

// One-shot forms.
TMd4Digest Md4(std::string_view bytes) noexcept;
TMd5Digest Md5(std::string_view bytes) noexcept;
TSha256Digest Sha256(std::string_view bytes) noexcept;
TMd5Digest HmacMd5(std::string_view key, std::string_view bytes) noexcept;

}  // namespace upcheck
