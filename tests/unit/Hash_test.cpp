#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "protocol/f_Hash.h"

using namespace upcheck;

namespace {

struct THashCase {
    std::string Input;
    const char* Hex;
};

std::string Bytes(std::size_t count, unsigned char value) { return std::string(count, static_cast<char>(value)); }

// A text that crosses several 64-byte blocks and has every byte value.
std::string LongText() {
    std::string text;
    for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    return text;
}

// Every split of `input` into two updates, and one byte at a time, gives the
// one-shot digest; a state that was finalised once hashes the next message
// from the start.
template <class THash, class TOneShot>
void ExpectIncrementalMatches(const std::string& input, TOneShot oneShot) {
    const auto whole = oneShot(input);
    THash hash;
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        hash.Update(std::string_view(input).substr(0, cut));
        hash.Update(std::string_view(input).substr(cut));
        ASSERT_EQ(HexLower(hash.Final()), HexLower(whole)) << "cut at " << cut;
    }
    for (char c : input) hash.Update(std::string_view(&c, 1));
    EXPECT_EQ(HexLower(hash.Final()), HexLower(whole)) << "byte by byte";
}

// A value built in storage of the test's own, so that its bytes may still be
// read after it is destroyed.
template <class T>
class THeld {
public:
    template <class... Args>
    T& Make(Args&&... args) {
        return *new (FBytes) T(std::forward<Args>(args)...);
    }
    T& Get() { return *std::launder(reinterpret_cast<T*>(FBytes)); }
    void Destroy() { Get().~T(); }
    bool Holds(std::string_view text) const {
        const std::string_view all(reinterpret_cast<const char*>(FBytes), sizeof FBytes);
        return all.find(text) != std::string_view::npos;
    }
    bool AllZero() const {
        for (unsigned char b : FBytes) {
            if (b != 0) return false;
        }
        return true;
    }

private:
    alignas(T) unsigned char FBytes[sizeof(T)];
};

}  // namespace

TEST(HexLower, TwoSmallDigitsPerByte) {
    EXPECT_EQ(HexLower(std::string_view("\x00\x0f\xa0\xff\x5a", 5)), "000fa0ff5a");
    EXPECT_EQ(HexLower(std::string_view()), "");
}

// RFC 1320, appendix A.5.
TEST(Md4, RfcTestSuite) {
    const THashCase cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& c : cases) EXPECT_EQ(HexLower(Md4(c.Input)), c.Hex) << '"' << c.Input << '"';
}

// RFC 1321, appendix A.5.
TEST(Md5, RfcTestSuite) {
    const THashCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(HexLower(Md5(c.Input)), c.Hex) << '"' << c.Input << '"';
}

// FIPS 180-4's examples (NIST's SHA-256 vectors): the empty message, "abc",
// the 448-bit and 896-bit messages, one million 'a'.
TEST(Sha256, NistVectors) {
    const THashCase cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
         "hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(HexLower(Sha256(c.Input)), c.Hex) << c.Input.substr(0, 60);
}

// The padding's edge: 55 bytes leave room for the length in their block, 56
// to 63 need one more block, 64 fill a block whole; the same one block on.
// The digests were computed with Python's hashlib (MD5, SHA-256) and
// `openssl dgst -md4 -provider legacy` (MD4).
TEST(Hashes, PaddingAtTheBlockEdge) {
    const struct {
        std::size_t Length;
        const char* Md4Hex;
        const char* Md5Hex;
        const char* Sha256Hex;
    } cases[] = {
        {55, "92f32bb82c95ad10e8f87ae58ab06807", "04364420e25c512fd958a70738aa8f72",
         "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {56, "374d5f08103b7092c83b4626ebceffab", "668a72d5ba17f08e62dabcafad6db14b",
         "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        {63, "2870452596e98fffd48332289b3472b9", "7dc2ca208106a2f703567bdff99d8981",
         "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
        {64, "b1abf956a5ae6f3221e5fe85e300fbb0", "c1bb4f81d892b2d57947682aeb252456",
         "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
        {119, "b55ae15e41e55643b0c3daad5e05c905", "ab347a5f68c8a443cfcddc633f12c24f",
         "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
        {120, "d8f9adfc41ec43552619606c70cfd287", "fb98667f98096de92620b64f46e1c5b5",
         "13f05a0b594787f5ecd315edc96141bd3243203d1b7d4f0836f37308b276ba98"},
    };
    for (const auto& c : cases) {
        const std::string input(c.Length, 'x');
        EXPECT_EQ(HexLower(Md4(input)), c.Md4Hex) << c.Length;
        EXPECT_EQ(HexLower(Md5(input)), c.Md5Hex) << c.Length;
        EXPECT_EQ(HexLower(Sha256(input)), c.Sha256Hex) << c.Length;
    }
}

TEST(Hashes, IncrementalUpdatesGiveTheOneShotDigest) {
    const std::string text = LongText();
    ExpectIncrementalMatches<TMd4>(text, [](std::string_view b) { return Md4(b); });
    ExpectIncrementalMatches<TMd5>(text, [](std::string_view b) { return Md5(b); });
    ExpectIncrementalMatches<TSha256>(text, [](std::string_view b) { return Sha256(b); });
}

// RFC 2202, section 2.
TEST(HmacMd5, Rfc2202Vectors) {
    std::string key4;
    for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
    const struct {
        std::string Key;
        std::string Data;
        const char* Hex;
    } cases[] = {
        {Bytes(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, Bytes(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
        {Bytes(16, 0x0c), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        // A key of exactly one block is used as it is, one byte more is
        // hashed first (computed with Python's hmac module).
        {std::string(64, 'k'), "block-edge key", "49968123d2b5d9cc2d87068be9d5379e"},
        {std::string(65, 'k'), "block-edge key", "087ba246a8fc6d3e1704ef4bced24629"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexLower(HmacMd5(c.Key, c.Data)), c.Hex) << c.Data.substr(0, 30);
        // In pieces, and twice with one object: Final starts over with the key.
        THmacMd5 mac(c.Key);
        for (int round = 0; round < 2; ++round) {
            mac.Update(std::string_view(c.Data).substr(0, 7));
            mac.Update(std::string_view(c.Data).substr(7));
            EXPECT_EQ(HexLower(mac.Final()), c.Hex) << "round " << round;
        }
    }
}

// A state that has taken a password leaves none of it behind: neither after
// Final (the object is kept for the next message) nor once destroyed, when
// every byte of it is overwritten.
TEST(Hashes, StatesWipeWhatTheyTook) {
    const std::string_view secret = "Pw-Sec#9";  // fewer than 64 bytes: it stays in the block buffer until Final

    THeld<TMd5> md5;
    md5.Make().Update(secret);
    EXPECT_TRUE(md5.Holds(secret)) << "the check cannot see the buffer";
    (void)md5.Get().Final();
    EXPECT_FALSE(md5.Holds(secret)) << "after Final";
    md5.Get().Update(secret);
    md5.Destroy();
    EXPECT_TRUE(md5.AllZero());

    THeld<TMd4> md4;
    md4.Make().Update(secret);
    EXPECT_TRUE(md4.Holds(secret));
    md4.Destroy();
    EXPECT_TRUE(md4.AllZero());

    THeld<TSha256> sha;
    sha.Make().Update(secret);
    EXPECT_TRUE(sha.Holds(secret));
    (void)sha.Get().Final();
    EXPECT_FALSE(sha.Holds(secret));
    sha.Destroy();
    EXPECT_TRUE(sha.AllZero());

    THeld<THmacMd5> mac;
    mac.Make(secret).Update(secret);
    EXPECT_TRUE(mac.Holds(secret)) << "the key is kept, padded";
    mac.Destroy();
    EXPECT_TRUE(mac.AllZero());

    THeld<TMd5Digest> digest;
    digest.Make(Md5(secret));
    EXPECT_FALSE(digest.AllZero());
    digest.Destroy();
    EXPECT_TRUE(digest.AllZero());
}
