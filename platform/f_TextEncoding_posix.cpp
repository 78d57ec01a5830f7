// Encoding conversion through the C library's iconv.
#include "platform/f_TextEncoding.h"

#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

namespace upcheck {

namespace {

class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : FHandle(::iconv_open(to, from)) {}
    ~IconvHandle() {
        if (Valid()) ::iconv_close(FHandle);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool Valid() const { return FHandle != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return FHandle; }

private:
    iconv_t FHandle;
};

// GB2312 and its aliases as Windows reads them: code page 936 (GBK). Windows
// tools write 936 under the GB2312 label, so a file so labelled may hold
// characters that only GBK has; glibc's GB2312 (EUC-CN) refuses those, and it
// maps a few punctuation marks of GB2312 itself (A1A4, A1AA) onto other
// characters than code page 936 does.
const char* IconvName(const std::string& encodingName) {
    for (const char* alias : {"GB2312", "EUC-CN", "GB_2312-80"}) {
        if (encodingName.size() == std::strlen(alias) &&
            ::strncasecmp(encodingName.c_str(), alias, encodingName.size()) == 0) {
            return "CP936";
        }
    }
    return encodingName.c_str();
}

}  // namespace

bool ConvertToUtf8(std::string_view bytes, const std::string& encodingName, std::string& out) {
    out.clear();
    if (!IsPlainEncodingName(encodingName)) return false;
    IconvHandle cd("UTF-8", IconvName(encodingName));
    if (!cd.Valid()) {
        if (errno == ENOMEM) throw std::bad_alloc();  // memory, not the encoding, is what failed
        return false;
    }

    // Two-byte encodings grow by at most half in UTF-8; start there and grow
    // when iconv asks for more room.
    std::string buffer(bytes.size() + bytes.size() / 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    std::size_t used = 0;
    bool flushing = false;
    for (;;) {
        char* outPtr = buffer.data() + used;
        std::size_t outLeft = buffer.size() - used;
        const std::size_t rc = flushing ? ::iconv(cd.Get(), nullptr, nullptr, &outPtr, &outLeft)
                                        : ::iconv(cd.Get(), &in, &inLeft, &outPtr, &outLeft);
        used = buffer.size() - outLeft;
        if (rc != static_cast<std::size_t>(-1)) {
            if (flushing) break;
            flushing = true;  // write any shift sequence a stateful encoding still holds
            continue;
        }
        if (errno == E2BIG) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return false;  // EILSEQ: invalid bytes; EINVAL: a sequence cut short at the end
    }
    buffer.resize(used);
    out = std::move(buffer);
    return true;
}

std::string SystemToUtf8(std::string_view text) { return std::string(text); }

std::string Utf8ToSystem(std::string_view text) { return std::string(text); }

}  // namespace upcheck
