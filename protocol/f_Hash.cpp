/*
 * Turns message bytes into MD4, MD5, SHA-256 and HMAC-MD5 values. The template TBlockHash does the
 * buffering and padding and hands 64-byte blocks to the Compress of its derived class, which folds
 * them into the chaining values in FState. THmacMd5 is built on TMd5: it feeds a block made from
 * the key ahead of the message and hashes the inner result once more. The order is Update any
 * number of times, then Final, which reads the digest out and leaves the object ready for a new
 * message. Buffers that held message or key bytes are wiped along the way.
 */
#include "protocol/f_Hash.h"

#include <cstring>

namespace upcheck {

namespace {

// For both rotations n must lie in 1..31: with 0 the opposite shift would be by 32 bits, which is
// undefined for a 32-bit value. The callers pass constants from 2 to 25.
std::uint32_t RotateLeft(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
std::uint32_t RotateRight(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Building the word by shifts makes the result independent of the machine's byte order and of the
// alignment of p: the bytes 01 02 03 04 give 0x04030201. The casts come before the shifts so that
// a high top byte is not shifted into the sign bit of an int.
std::uint32_t LoadLittle(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// The same bytes 01 02 03 04 give 0x01020304 here.
std::uint32_t LoadBig(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
void StoreLittle(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The shifts run 24, 16, 8, 0, so the top byte lands first.
void StoreBig(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

// One wipe of the whole block, fill and length included: plain stores of 0
// made after it would be dropped as dead in a destructor, and the length
// tells how long the password was.
void THashBlock::Wipe() noexcept { SecureWipe(this, sizeof(*this)); }

TSecretText HexLower(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    TSecretText out;
    // The exact final size is reserved, so the digits need not move to a larger buffer while the
    // text grows.
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // A char may be signed; without the cast a byte such as 0x9e could turn into a negative
        // index into kHex.
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

// --- the frame of all three -------------------------------------------------

template <class THash, std::size_t Words, bool BigEndian>
TBlockHash<THash, Words, BigEndian>::~TBlockHash() {
    // The chaining values are wiped too, because after whole blocks they stand for everything
    // hashed so far.
    SecureWipe(FState.data(), sizeof(FState));
    FBlock.Wipe();
}

template <class THash, std::size_t Words, bool BigEndian>
void TBlockHash<THash, Words, BigEndian>::Reset() noexcept {
    // This runs from the base constructor, before the THash part exists, so it may use the static
    // kInitial but no other member of THash. The wipe also brings Used and Length back to 0, from
    // which the next message has to start.
    FState = THash::kInitial;
    FBlock.Wipe();
}

// Takes `bytes` into the block, compressing each block as it fills.
template <class THash, std::size_t Words, bool BigEndian>
void TBlockHash<THash, Words, BigEndian>::Update(std::string_view bytes) noexcept {
    // The derived type is known at compile time, so Compress is reached by a cast and needs no
    // virtual call.
    THash& hash = static_cast<THash&>(*this);
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t left = bytes.size();
    FBlock.Length += left;
    // A partly filled block must be completed before later bytes are compressed, or the message
    // order would break. With 60 bytes held and 10 arriving, 4 are taken, the block is compressed,
    // and the other 6 are stored at its start below.
    if (FBlock.Used > 0) {
        const std::size_t take = left < 64 - FBlock.Used ? left : 64 - FBlock.Used;
        std::memcpy(FBlock.Bytes.data() + FBlock.Used, in, take);
        FBlock.Used += take;
        in += take;
        left -= take;
        // Still short of a full block means the input is used up. Used therefore stays below 64
        // between calls, and Final relies on that.
        if (FBlock.Used < 64) return;
        hash.Compress(FBlock.Bytes.data());
        FBlock.Used = 0;
    }
    // The buffer is empty at this point, so whole blocks are compressed straight from the caller's
    // bytes without a copy.
    for (; left >= 64; in += 64, left -= 64) hash.Compress(in);
    if (left > 0) {
        std::memcpy(FBlock.Bytes.data(), in, left);
        FBlock.Used = left;
    }
}

// The padding: a 1 bit, zeros, and the message length in bits in the last 8
// bytes of a block, in the hash's byte order; then the chaining values in
// that order are the digest.
template <class THash, std::size_t Words, bool BigEndian>
typename TBlockHash<THash, Words, BigEndian>::TDigest TBlockHash<THash, Words, BigEndian>::Final() noexcept {
    THash& hash = static_cast<THash&>(*this);
    // Length counts message bytes alone; the padding written below does not change it. The product
    // is kept modulo 2^64, the width of the length field.
    const std::uint64_t bits = FBlock.Length * 8;
    // Used is at most 63 here, so there is room for this byte.
    FBlock.Bytes[FBlock.Used++] = 0x80;
    // The length needs the last 8 bytes. A message of 55 bytes reaches 56 with the 0x80 and fits
    // in one block; one of 56 bytes reaches 57, so this block is filled with zeros and the length
    // goes into another.
    if (FBlock.Used > 56) {
        std::memset(FBlock.Bytes.data() + FBlock.Used, 0, 64 - FBlock.Used);
        hash.Compress(FBlock.Bytes.data());
        FBlock.Used = 0;
    }
    std::memset(FBlock.Bytes.data() + FBlock.Used, 0, 56 - FBlock.Used);
    for (int i = 0; i < 8; ++i) {
        // For a 3-byte message the length is 24 bits: the byte 0x18 ends up at index 63 in
        // big-endian order and at index 56 in little-endian order.
        const int shift = BigEndian ? 56 - 8 * i : 8 * i;
        FBlock.Bytes[56 + i] = static_cast<std::uint8_t>(bits >> shift);
    }
    hash.Compress(FBlock.Bytes.data());

    TDigest out;
    for (std::size_t i = 0; i < Words; ++i) {
        if (BigEndian) {
            StoreBig(out.data() + 4 * i, FState[i]);
        } else {
            StoreLittle(out.data() + 4 * i, FState[i]);
        }
    }
    // The digest has been copied out by now; resetting earlier would destroy the chaining values
    // it is read from.
    Reset();
    return out;
}

// The template's members are defined in this file alone and the header declares these instances
// extern, so another hash on this frame needs a line in both places.
template class TBlockHash<TMd4, 4, false>;
template class TBlockHash<TMd5, 4, false>;
template class TBlockHash<TSha256, 8, true>;

// --- MD4 --------------------------------------------------------------------

const std::array<std::uint32_t, 4> TMd4::kInitial = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Mixes one block into FState in 48 steps. The working copies a to d leave the old chaining values
// untouched until they are added at the end; the unsigned sums wrap modulo 2^32, as the algorithm
// requires.
void TMd4::Compress(const std::uint8_t* block) noexcept {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLittle(block + 4 * i);
    std::uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];

    // Round 1: F(x, y, z) = xy | ~x z, words in order, shifts 3 7 11 19.
    static constexpr int kShift1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t f = (b & c) | (~b & d);
        const std::uint32_t t = RotateLeft(a + f + x[i], kShift1[i % 4]);
        // The new value enters at b and the others move along one place, so a single loop body
        // serves every register order. After four steps all four are new.
        a = d; d = c; c = b; b = t;
    }
    // Round 2: G(x, y, z) = xy | xz | yz, plus 0x5A827999; words 0 4 8 12 1 5 ...
    static constexpr int kShift2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t g = (b & c) | (b & d) | (c & d);
        // Walks the words by columns of a 4 by 4 table: i = 1 gives 4, i = 4 gives 1, i = 5 gives
        // 5.
        const int k = (i % 4) * 4 + i / 4;
        const std::uint32_t t = RotateLeft(a + g + x[k] + 0x5A827999u, kShift2[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    // Round 3: H(x, y, z) = x ^ y ^ z, plus 0x6ED9EBA1; words 0 8 4 12 2 10 ...
    static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static constexpr int kShift3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t h = b ^ c ^ d;
        const std::uint32_t t = RotateLeft(a + h + x[kOrder3[i]] + 0x6ED9EBA1u, kShift3[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    // Adding the old values back keeps the compression from being run backwards from its result.
    FState[0] += a;
    FState[1] += b;
    FState[2] += c;
    FState[3] += d;
    // x holds the message block itself, possibly a password.
    SecureWipe(x, sizeof(x));
}

// --- MD5 --------------------------------------------------------------------

// The same first chaining values as MD4.
const std::array<std::uint32_t, 4> TMd5::kInitial = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

void TMd5::Compress(const std::uint8_t* block) noexcept {
    // T[i] = floor(2^32 * |sin(i + 1)|).
    static constexpr std::uint32_t kT[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
    };
    static constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLittle(block + 4 * i);
    std::uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        std::uint32_t f;
        int k;
        // The word index k follows a different stride per round: step 16 takes word 1 and step 17
        // word 6, step 32 takes 5 and step 33 takes 8, step 48 takes 0 and step 49 takes 7. The
        // default branch is round 3.
        switch (round) {
            case 0: f = (b & c) | (~b & d); k = i; break;
            case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
        }
        // Unlike the MD4 step, b is added after the rotation, and each of the 64 steps has its own
        // constant.
        const std::uint32_t t = b + RotateLeft(a + f + x[k] + kT[i], kShift[round][i % 4]);
        a = d; d = c; c = b; b = t;
    }
    FState[0] += a;
    FState[1] += b;
    FState[2] += c;
    FState[3] += d;
    SecureWipe(x, sizeof(x));
}

// --- SHA-256 ----------------------------------------------------------------

const std::array<std::uint32_t, 8> TSha256::kInitial = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                                         0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

void TSha256::Compress(const std::uint8_t* block) noexcept {
    // The first 32 bits of the fractional parts of the cube roots of the
    // first 64 primes.
    static constexpr std::uint32_t kK[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
    };
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = LoadBig(block + 4 * i);
    // Stretches the 16 message words to 64, each made from four earlier ones: w[16] comes from
    // w[0], w[1], w[9] and w[14].
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // v[0] to v[7] are the standard's working variables a to h.
    std::uint32_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = FState[i];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t e = v[4];
        const std::uint32_t a = v[0];
        const std::uint32_t sum1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
        const std::uint32_t choose = (e & v[5]) ^ (~e & v[6]);
        const std::uint32_t t1 = v[7] + sum1 + choose + kK[i] + w[i];
        const std::uint32_t sum0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
        const std::uint32_t majority = (a & v[1]) ^ (a & v[2]) ^ (v[1] & v[2]);
        const std::uint32_t t2 = sum0 + majority;
        // The moves go from the top down so that a value is read before it is overwritten. t1 and
        // t2 are complete by now, since they depend on the old values.
        v[7] = v[6];
        v[6] = v[5];
        v[5] = v[4];
        v[4] = v[3] + t1;
        v[3] = v[2];
        v[2] = v[1];
        v[1] = v[0];
        v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; ++i) FState[i] += v[i];
    SecureWipe(w, sizeof(w));
    SecureWipe(v, sizeof(v));
}

// --- HMAC-MD5 ---------------------------------------------------------------

THmacMd5::THmacMd5(std::string_view key) noexcept {
    // A key of exactly 64 bytes is used as it is; one of 65 is replaced by its 16-byte MD5. Bytes
    // not copied over keep the zeros of FKey's initializer, which is the padding.
    if (key.size() > FKey.size()) {
        const TMd5Digest hashed = Md5(key);
        std::memcpy(FKey.data(), hashed.data(), hashed.size());
    } else if (!key.empty()) {
        std::memcpy(FKey.data(), key.data(), key.size());
    }
    // Has to follow the filling of FKey, because the first inner block is made from it.
    Start();
}

THmacMd5::~THmacMd5() { SecureWipe(FKey.data(), FKey.size()); }

// H(K ^ ipad, ...): the inner hash begins with the key XOR 0x36.
void THmacMd5::Start() noexcept {
    std::array<std::uint8_t, 64> pad;
    // FInner must be fresh here, from its constructor or its own Final. The pad is one full block,
    // so it is compressed at once. It is wiped afterwards because XOR with a constant gives the
    // key back.
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = FKey[i] ^ 0x36;
    FInner.Update(std::string_view(reinterpret_cast<const char*>(pad.data()), pad.size()));
    SecureWipe(pad.data(), pad.size());
}

void THmacMd5::Update(std::string_view bytes) noexcept { FInner.Update(bytes); }

// H(K ^ opad, H(K ^ ipad, message)).
TMd5Digest THmacMd5::Final() noexcept {
    const TMd5Digest inner = FInner.Final();
    std::array<std::uint8_t, 64> pad;
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = FKey[i] ^ 0x5c;
    TMd5 outer;
    outer.Update(std::string_view(reinterpret_cast<const char*>(pad.data()), pad.size()));
    SecureWipe(pad.data(), pad.size());
    outer.Update(inner.View());
    TMd5Digest out = outer.Final();
    // The inner Final has reset FInner, so the key block must be fed again, or the next code would
    // be computed without the key.
    Start();
    return out;
}

// --- one-shot ---------------------------------------------------------------

TMd4Digest Md4(std::string_view bytes) noexcept {
    TMd4 hash;
    hash.Update(bytes);
    return hash.Final();
}

TMd5Digest Md5(std::string_view bytes) noexcept {
    TMd5 hash;
    hash.Update(bytes);
    return hash.Final();
}

TSha256Digest Sha256(std::string_view bytes) noexcept {
    TSha256 hash;
    hash.Update(bytes);
    return hash.Final();
}

TMd5Digest HmacMd5(std::string_view key, std::string_view bytes) noexcept {
    // The constructor copies or hashes the key, so the view need not outlive this line.
    THmacMd5 mac(key);
    mac.Update(bytes);
    return mac.Final();
}

}  // namespace upcheck
