// TSecretText: a text that holds a secret (the clear proxy password, Basic
// credentials, an RFC 1929 login request) and leaves no copy of it behind.
//
// A std::string forgets its bytes without overwriting them: a freed heap
// block keeps them, a reallocation leaves the old block as it was, a moved-
// from string keeps what its inline buffer held (libstdc++ keeps texts of up
// to 15 bytes inside the object itself, where no allocator sees them, and
// leaves part of that inline buffer untouched when a text grows onto the
// heap), and swap goes through a temporary on the stack. TSecretText
// overwrites its buffer, inline or heap, whenever it lets go of a value: when
// it is destroyed, assigned, moved from, cleared, shrunk, or when it grows
// into a new block. Its heap blocks come from TWipingAllocator, which
// overwrites every block before giving it back, so a block given up inside
// the standard library is wiped too.
//
// It converts implicitly to std::string_view (for functions that read bytes)
// and is made implicitly from texts; it never converts implicitly to
// std::string, so that an unwiped copy cannot be made by accident
// (std::string(secret) makes one on purpose). It has no stream output.
//
// Like std::string it is not safe for concurrent use of one object while
// one thread changes it; distinct objects may be used on any threads.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace upcheck {

// Sets the `size` bytes at `data` to zero, in a way the compiler may not drop
// as dead stores even when the memory is never read again (the empty
// assembler statement may read all of memory). Any thread may call it;
// `data` may be null when `size` is 0.
inline void SecureWipe(void* data, std::size_t size) noexcept {
    if (size == 0) return;
    std::memset(data, 0, size);
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

// An allocator that overwrites each block (with SecureWipe) before handing
// it back to `Backing`.
template <class T, class Backing = std::allocator<T>>
class TWipingAllocator {
public:
    using value_type = T;
    using is_always_equal = typename std::allocator_traits<Backing>::is_always_equal;
    using propagate_on_container_move_assignment = std::true_type;
    template <class U>
    struct rebind {
        using other = TWipingAllocator<U, typename std::allocator_traits<Backing>::template rebind_alloc<U>>;
    };

    TWipingAllocator() noexcept = default;
    template <class U, class B>
    TWipingAllocator(const TWipingAllocator<U, B>&) noexcept {}

    T* allocate(std::size_t n) { return Backing().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        SecureWipe(p, n * sizeof(T));
        Backing().deallocate(p, n);
    }

    template <class U, class B>
    friend bool operator==(const TWipingAllocator&, const TWipingAllocator<U, B>&) noexcept {
        return true;
    }
};

// Overwrites every byte that `text` holds (its inline buffer or its heap
// block, up to its capacity), then empties it. For plain strings that held a
// secret on their way into or out of a TSecretText. It reaches only the
// string's current buffer: what a plain string left behind when it grew
// (its old block, the rest of its inline buffer) stays, which is why secrets
// are kept in TSecretText.
template <class Traits, class Alloc>
void WipeString(std::basic_string<char, Traits, Alloc>& text) noexcept {
    // resize within the capacity never reallocates; it makes the whole
    // buffer part of the text, so that all of it may be overwritten.
    text.resize(text.capacity());
    SecureWipe(text.data(), text.size());
    text.clear();
}

template <class Backing>
class TBasicSecretText {
public:
    using TString = std::basic_string<char, std::char_traits<char>, TWipingAllocator<char, Backing>>;
    using size_type = std::size_t;
    using const_iterator = const char*;
    static constexpr size_type npos = std::string_view::npos;

    TBasicSecretText() noexcept = default;
    TBasicSecretText(const char* text) : TBasicSecretText(std::string_view(text)) {}
    TBasicSecretText(std::string_view text) { append(text); }
    TBasicSecretText(const std::string& text) : TBasicSecretText(std::string_view(text)) {}
    // Takes the text and overwrites the string it came in.
    TBasicSecretText(std::string&& text) {
        try {
            append(text);
        } catch (...) {
            WipeString(text);
            throw;
        }
        WipeString(text);
    }
    TBasicSecretText(size_type count, char c) { append(count, c); }

    TBasicSecretText(const TBasicSecretText& other) : FText(other.FText) {}
    TBasicSecretText(TBasicSecretText&& other) noexcept : FText(std::move(other.FText)) { WipeString(other.FText); }
    ~TBasicSecretText() { WipeString(FText); }

    TBasicSecretText& operator=(const TBasicSecretText& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    TBasicSecretText& operator=(TBasicSecretText&& other) noexcept {
        if (this != &other) {
            WipeString(FText);
            // A heap text changes hands; an inline one is copied into this
            // buffer. Either way the other's buffer is overwritten after.
            FText = std::move(other.FText);
            WipeString(other.FText);
        }
        return *this;
    }

    // --- reading -----------------------------------------------------------
    size_type size() const noexcept { return FText.size(); }
    size_type length() const noexcept { return FText.size(); }
    size_type capacity() const noexcept { return FText.capacity(); }
    bool empty() const noexcept { return FText.empty(); }
    const char* data() const noexcept { return FText.data(); }
    char* data() noexcept { return FText.data(); }
    const char* c_str() const noexcept { return FText.c_str(); }
    const char& operator[](size_type i) const noexcept { return FText[i]; }
    char& operator[](size_type i) noexcept { return FText[i]; }
    const_iterator begin() const noexcept { return FText.data(); }
    const_iterator end() const noexcept { return FText.data() + FText.size(); }
    std::string_view view() const noexcept { return std::string_view(FText.data(), FText.size()); }
    operator std::string_view() const noexcept { return view(); }
    size_type find(std::string_view part, size_type from = 0) const noexcept { return view().find(part, from); }
    size_type find(char c, size_type from = 0) const noexcept { return view().find(c, from); }

    // --- changing ----------------------------------------------------------
    // Overwrites the text, then empties it.
    void Wipe() noexcept { WipeString(FText); }
    void clear() noexcept { Wipe(); }

    void reserve(size_type n) {
        if (n <= FText.capacity()) return;
        // Grows into a block of its own making: the new block is on the heap
        // from the start, the old buffer (inline or heap) is overwritten
        // before it is given up.
        const size_type doubled = FText.capacity() * 2;
        TString grown;
        grown.reserve(n > doubled ? n : doubled);
        grown.append(FText);
        WipeString(FText);
        FText = std::move(grown);  // `grown` leaves with the old block, if any, to be wiped on its return
    }

    TBasicSecretText& assign(std::string_view text) {
        if (Overlaps(text)) {
            TBasicSecretText copy(text);
            return *this = std::move(copy);
        }
        WipeString(FText);
        append(text);
        return *this;
    }

    TBasicSecretText& append(std::string_view text) {
        if (text.empty()) return *this;
        if (Overlaps(text) && FText.size() + text.size() > FText.capacity()) {
            const size_type offset = static_cast<size_type>(text.data() - FText.data());
            reserve(FText.size() + text.size());
            text = std::string_view(FText.data() + offset, text.size());
        } else {
            reserve(FText.size() + text.size());
        }
        FText.append(text.data(), text.size());
        return *this;
    }
    TBasicSecretText& append(size_type count, char c) {
        reserve(FText.size() + count);
        FText.append(count, c);
        return *this;
    }
    TBasicSecretText& operator+=(std::string_view text) { return append(text); }
    TBasicSecretText& operator+=(char c) {
        push_back(c);
        return *this;
    }
    void push_back(char c) {
        reserve(FText.size() + 1);
        FText.push_back(c);
    }
    // A shorter text has its dropped bytes overwritten; a longer one is
    // filled with `c`.
    void resize(size_type n, char c = '\0') {
        if (n < FText.size()) {
            SecureWipe(FText.data() + n, FText.size() - n);
            FText.resize(n);
            return;
        }
        reserve(n);
        FText.resize(n, c);
    }

    // --- comparing ---------------------------------------------------------
    friend bool operator==(const TBasicSecretText& a, const TBasicSecretText& b) noexcept {
        return a.view() == b.view();
    }
    friend bool operator==(const TBasicSecretText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const TBasicSecretText& a, const std::string& b) noexcept {
        return a.view() == std::string_view(b);
    }
    friend bool operator==(const TBasicSecretText& a, const char* b) noexcept {
        return a.view() == std::string_view(b);
    }

private:
    // Does `text` lie inside this object's current buffer?
    bool Overlaps(std::string_view text) const noexcept {
        const std::less<const char*> before;
        const char* first = FText.data();
        const char* last = first + FText.capacity();
        return !text.empty() && !before(text.data(), first) && before(text.data(), last);
    }

    TString FText;
};

using TSecretText = TBasicSecretText<std::allocator<char>>;

}  // namespace upcheck
