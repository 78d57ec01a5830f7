// TSecretText leaves no copy of its text behind: not in its own object
// (where a short text lives inline), not in a heap block it gives back, not
// in a string it was moved from or assigned over, and not after it grew into
// a larger block. Heap blocks are watched through a backing allocator that
// checks each block it gets back is all zero; the object's own bytes are
// watched by building it in storage the test owns.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/f_DataVO.h"
#include "base/f_SecretText.h"

using namespace upcheck;

namespace {

// What the checking allocator saw given back.
struct TReturns {
    int Blocks = 0;
    int Dirty = 0;  // blocks with a byte that was not zero
};
TReturns gReturns;

template <class T>
struct TCheckingAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    TCheckingAllocator() = default;
    template <class U>
    TCheckingAllocator(const TCheckingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        ++gReturns.Blocks;
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n * sizeof(T); ++i) {
            if (bytes[i] != 0) {
                ++gReturns.Dirty;
                break;
            }
        }
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const TCheckingAllocator&, const TCheckingAllocator&) { return true; }
};

using TChecked = TBasicSecretText<TCheckingAllocator<char>>;

// Does `bytes` hold any 4-byte piece of `text`?
bool HoldsPiece(const unsigned char* bytes, std::size_t size, std::string_view text) {
    const std::string_view all(reinterpret_cast<const char*>(bytes), size);
    for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
        if (all.find(text.substr(i, 4)) != std::string_view::npos) return true;
    }
    return false;
}

// A value built in storage of the test's own, so that its bytes may still be
// read after it is destroyed.
template <class T>
class TInPlace {
public:
    template <class... Args>
    T& Make(Args&&... args) {
        return *new (FBytes) T(std::forward<Args>(args)...);
    }
    T& Get() { return *std::launder(reinterpret_cast<T*>(FBytes)); }
    void Destroy() { Get().~T(); }
    bool Holds(std::string_view text) const { return HoldsPiece(FBytes, sizeof FBytes, text); }

private:
    alignas(T) unsigned char FBytes[sizeof(T)];
};

// Does the buffer of `s`, up to its capacity, hold a piece of `text`?
template <class S>
bool BufferHolds(const S& s, std::string_view text) {
    return HoldsPiece(reinterpret_cast<const unsigned char*>(s.data()), s.capacity(), text);
}

struct TTextCase {
    const char* Name;
    const char* Text;
};
// One text that fits the object's inline buffer, one that needs the heap.
const TTextCase kTexts[] = {
    {"short", "s3cr3t-Pw9kQ2zX"},  // 15 bytes: the whole inline buffer
    {"long", "a-forty-byte-long-Secret-passw0rd-123456"},
};
// The text that another one is assigned over.
const TTextCase kOthers[] = {
    {"short", "QqWwEeRr#1MmNnB"},
    {"long", "ZYXWVUTSRQPONMLKJIHGFEDCBA9876543210zyxw"},
};

class SecretTextTest : public ::testing::Test {
protected:
    void SetUp() override { gReturns = {}; }
    void TearDown() override { EXPECT_EQ(gReturns.Dirty, 0) << "a heap block was given back holding its text"; }
};

// The checks below look for 4-byte pieces: no two texts may share one.
TEST(SecretTextCases, ShareNoPiece) {
    std::vector<std::string_view> all;
    for (const TTextCase& c : kTexts) all.push_back(c.Text);
    for (const TTextCase& c : kOthers) all.push_back(c.Text);
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            EXPECT_FALSE(HoldsPiece(reinterpret_cast<const unsigned char*>(all[i].data()), all[i].size(), all[j]))
                << all[i] << " / " << all[j];
        }
    }
}

TEST_F(SecretTextTest, DestroyingOverwritesTheObjectAndItsBlock) {
    for (const TTextCase& c : kTexts) {
        SCOPED_TRACE(c.Name);
        gReturns = {};
        TInPlace<TChecked> place;
        const TChecked& secret = place.Make(c.Text);
        ASSERT_EQ(secret, c.Text);
        ASSERT_TRUE(place.Holds(c.Text) || secret.capacity() > 15);  // inline texts are in the object
        place.Destroy();
        EXPECT_FALSE(place.Holds(c.Text));
        EXPECT_EQ(gReturns.Blocks, std::strlen(c.Text) > 15 ? 1 : 0);
    }
}

TEST_F(SecretTextTest, MovingLeavesNothingInTheSource) {
    for (const TTextCase& c : kTexts) {
        SCOPED_TRACE(c.Name);
        TInPlace<TChecked> source;
        source.Make(c.Text);
        TChecked target(std::move(source.Get()));
        EXPECT_EQ(target, c.Text);
        EXPECT_TRUE(source.Get().empty());
        EXPECT_FALSE(source.Holds(c.Text));
        source.Destroy();
    }
}

TEST_F(SecretTextTest, MoveAssigningOverwritesTheOldTextAndTheSource) {
    for (const TTextCase& c : kTexts) {
        for (const TTextCase& old : kOthers) {
            SCOPED_TRACE(std::string(c.Name) + " over " + old.Name);
            TInPlace<TChecked> source, target;
            source.Make(c.Text);
            target.Make(old.Text);
            target.Get() = std::move(source.Get());
            EXPECT_EQ(target.Get(), c.Text);
            EXPECT_FALSE(target.Holds(old.Text));
            EXPECT_FALSE(BufferHolds(target.Get(), old.Text));
            EXPECT_FALSE(source.Holds(c.Text));
            EXPECT_FALSE(BufferHolds(source.Get(), old.Text));  // it may have been handed the old block
            source.Destroy();
            target.Destroy();
        }
    }
}

TEST_F(SecretTextTest, CopyAssigningOverwritesTheOldTextAndKeepsTheSource) {
    for (const TTextCase& c : kTexts) {
        for (const TTextCase& old : kOthers) {
            SCOPED_TRACE(std::string(c.Name) + " over " + old.Name);
            const TChecked source(c.Text);
            TInPlace<TChecked> target;
            target.Make(old.Text);
            target.Get() = source;
            EXPECT_EQ(target.Get(), c.Text);
            EXPECT_EQ(source, c.Text);
            EXPECT_FALSE(target.Holds(old.Text));
            EXPECT_FALSE(BufferHolds(target.Get(), old.Text));
            // Assigning from a plain text takes the same way.
            target.Get() = std::string_view(old.Text);
            EXPECT_FALSE(BufferHolds(target.Get(), c.Text));
            target.Destroy();
        }
    }
}

TEST_F(SecretTextTest, GrowingLeavesNoCopyInlineNorInTheBlocksItLeaves) {
    for (const TTextCase& c : kTexts) {
        SCOPED_TRACE(c.Name);
        TInPlace<TChecked> place;
        TChecked& secret = place.Make(c.Text);
        const int blocksBefore = gReturns.Blocks;
        // Byte by byte and in pieces, through many reallocations.
        for (int i = 0; i < 300; ++i) secret.push_back(static_cast<char>('a' + i % 26));
        secret.append(std::string(1000, 'x'));
        secret.resize(5000, 'y');
        EXPECT_EQ(secret.view().substr(0, std::strlen(c.Text)), c.Text);
        EXPECT_GT(gReturns.Blocks, blocksBefore);  // the blocks it grew out of came back, wiped
        EXPECT_FALSE(place.Holds(c.Text)) << "the inline buffer kept part of the text it grew from";
        place.Destroy();
    }
}

TEST_F(SecretTextTest, ShrinkingAndClearingOverwriteWhatIsDropped) {
    for (const TTextCase& c : kTexts) {
        SCOPED_TRACE(c.Name);
        TChecked secret(c.Text);
        const std::size_t size = secret.size();
        secret.resize(2);
        EXPECT_EQ(secret, std::string_view(c.Text, 2));
        EXPECT_FALSE(HoldsPiece(reinterpret_cast<const unsigned char*>(secret.data()), size, c.Text));
        secret = c.Text;
        secret.Wipe();
        EXPECT_TRUE(secret.empty());
        EXPECT_FALSE(BufferHolds(secret, c.Text));
    }
}

TEST_F(SecretTextTest, TakingAPlainStringOverwritesIt) {
    for (const TTextCase& c : kTexts) {
        SCOPED_TRACE(c.Name);
        TInPlace<std::string> plain;
        plain.Make(c.Text);
        const TSecretText secret(std::move(plain.Get()));
        EXPECT_EQ(secret, c.Text);
        EXPECT_TRUE(plain.Get().empty());
        EXPECT_FALSE(plain.Holds(c.Text));
        EXPECT_FALSE(BufferHolds(plain.Get(), c.Text));
        plain.Destroy();
    }
}

TEST_F(SecretTextTest, WipeStringOverwritesAPlainStringInlineOrOnTheHeap) {
    for (const TTextCase& c : kTexts) {
        SCOPED_TRACE(c.Name);
        TInPlace<std::string> plain;
        plain.Make(c.Text);
        WipeString(plain.Get());
        EXPECT_TRUE(plain.Get().empty());
        EXPECT_FALSE(plain.Holds(c.Text));
        EXPECT_FALSE(BufferHolds(plain.Get(), c.Text));
        plain.Destroy();
    }
}

TEST_F(SecretTextTest, ActsAsTheTextItHolds) {
    TChecked s("abcdef");
    s.append(s.view().substr(1, 3));  // a part of itself, within capacity
    EXPECT_EQ(s, "abcdefbcd");
    s.append(std::string(20, '-'));
    s.append(s.view());  // all of itself, growing on the way
    EXPECT_EQ(s.size(), 58u);
    EXPECT_EQ(s.view().substr(29, 9), "abcdefbcd");
    s.assign(s.view().substr(3, 4));
    EXPECT_EQ(s, "defb");
    EXPECT_EQ(s.find("fb"), 2u);
    EXPECT_EQ(s.find('z'), TChecked::npos);
    EXPECT_EQ(std::string(s), "defb");  // a plain copy only on purpose
    EXPECT_EQ(std::string_view(s.c_str()), "defb");
    const TChecked copy = s;
    EXPECT_EQ(copy, s);
    EXPECT_NE(copy, std::string("defbx"));
    EXPECT_EQ(TChecked(std::string_view("a\0b", 3)).size(), 3u);
    std::string walked;
    for (char ch : copy) walked.push_back(ch);
    EXPECT_EQ(walked, "defb");
    s = std::move(s);  // moving onto itself keeps it
    EXPECT_EQ(s, "defb");
}

TEST(ValueObjectTexts, AreOverwrittenWhenTheValueIsFreed) {
    for (const TTextCase& c : kTexts) {
        SCOPED_TRACE(c.Name);
        TInPlace<TParamValue> place;
        TParamValue& value = place.Make();
        value.StrValue = c.Text;
        value.VarValue = std::string(kOthers[0].Text);  // a short text, inline in the variant
        ASSERT_TRUE(place.Holds(kOthers[0].Text));
        place.Destroy();
        EXPECT_FALSE(place.Holds(c.Text));
        EXPECT_FALSE(place.Holds(kOthers[0].Text));
    }
}

TEST(ValueObjectTexts, SecretsGoInAndOutWithoutPlainStrings) {
    TDataVO vo;
    vo.SetSecret("ProxyPassword", TSecretText("pw-1"));
    vo.SetString("Plain", "text");
    EXPECT_EQ(vo.GetSecret("proxypassword"), "pw-1");
    EXPECT_EQ(vo.GetString("ProxyPassword", "x"), "pw-1");
    EXPECT_EQ(vo.GetSecret("Plain"), "text");
    EXPECT_TRUE(vo.GetSecret("Missing").empty());
    vo.SetSecret("ProxyPassword", TSecretText("pw-2"));
    EXPECT_EQ(vo.GetSecret("ProxyPassword"), "pw-2");
    EXPECT_EQ(vo.Items().size(), 2u);
}

}  // namespace
