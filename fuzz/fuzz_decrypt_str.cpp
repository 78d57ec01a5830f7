// Fuzz target: deciphering of the stored proxy password. The input is the
// enciphered text behind the "(*)" marker.
//
// Each input is deciphered by a TCrypt with fixed keys, and its layers are
// checked against each other: the text decodes chunk by chunk, the clear text
// is the decoded bytes less the prefix (or empty), and base conversion
// round-trips. Every 16th input also goes through DecryptStr, the entry the
// proxy settings use, with a host whose application folder holds the same
// keys in upcheck.ini; every 16th, at another phase, through a folder without
// key settings, where it must give the empty text.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzCheck.h"
#include "host/f_FrameKit.h"
#include "config/f_CipherKeys.h"

using namespace upcheck;
using upcheck::fuzzing::Check;

namespace {

constexpr TCipherKeys kKeys{4660, 30583, 12345};

class TFuzzHost final : public IHostServices {
public:
    std::string AppPath;
    std::string GetAppPath() override { return AppPath; }
    std::string GetUserConfigParam(const std::string&, const std::string&, const std::string& defaultValue) override {
        return defaultValue;
    }
    std::string GetCol(const std::string& text, std::int32_t index, char separator) override {
        return SplitColumn(text, index, separator);
    }
};

std::string MakeFolder(const char* tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string("upcheck-fuzz-") + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern + "/";
}

// Two application folders, one with the key settings and one without,
// removed when the process ends.
class TFolders {
public:
    TFolders() : WithKeys(MakeFolder("keys")), Empty(MakeFolder("nokeys")) {
        const std::string settings = "[PasswordCipher]\nBaseKey=" + std::to_string(kKeys.BaseKey) +
                                     "\nKeyMultiplier=" + std::to_string(kKeys.KeyMultiplier) +
                                     "\nKeyAddend=" + std::to_string(kKeys.KeyAddend) + "\n";
        const std::string file = WithKeys + kCipherSettingsFileName;
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr || std::fwrite(settings.data(), 1, settings.size(), out) != settings.size() ||
            std::fclose(out) != 0) {
            std::perror(file.c_str());
            std::abort();
        }
    }
    ~TFolders() {
        std::error_code ignored;
        std::filesystem::remove_all(WithKeys, ignored);
        std::filesystem::remove_all(Empty, ignored);
    }
    const std::string WithKeys;
    const std::string Empty;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const TCrypt crypt(kKeys);
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The encoding layer: the text decodes chunk by chunk.
    const std::string decoded = crypt.DecodeText(text);
    if (text.size() > TCrypt::ChunkLength) {
        std::string joined;
        for (std::size_t i = 0; i < text.size(); i += TCrypt::ChunkLength)
            joined += crypt.DecodeChunk(text.substr(i, TCrypt::ChunkLength));
        Check(decoded == joined, "the text does not decode as its chunks do");
    } else {
        Check(decoded == crypt.DecodeChunk(text), "a text of one chunk does not decode as that chunk");
    }

    // The whole deciphering: empty, or one byte for each decoded byte after
    // the two-digit prefix.
    const TSecretText clear = crypt.Decrypt(text);
    const bool prefixed = decoded.size() >= 3 && decoded[0] >= '1' && decoded[0] <= '9' && decoded[1] >= '0' &&
                          decoded[1] <= '9';
    Check(clear.size() == (prefixed ? decoded.size() - 2 : 0), "clear text of the wrong length");

    // Base conversion of the first characters round-trips.
    const std::string numeral = text.substr(0, 24);
    bool ok30 = false, ok90 = false, back = false;
    const std::string base30 = TCrypt::ConvertBase(crypt.Alphabet, numeral, 90, 30, ok30);
    const std::string base90 = TCrypt::ConvertBase(crypt.Alphabet, numeral, 90, 90, ok90);
    Check(ok30 == ok90, "a numeral converts to one base and not another");
    if (ok30) {
        Check(!base30.empty() && base30.find_first_not_of(crypt.Alphabet.substr(0, 30)) == std::string::npos,
              "base-30 numeral with a digit outside the 30-digit set");
        Check(TCrypt::ConvertBase(crypt.Alphabet, base30, 30, 90, back) == base90 && back,
              "base conversion does not round-trip");
    } else {
        Check(base30.empty() && base90.empty(), "a failed conversion gave digits");
    }

    static unsigned calls = 0;
    ++calls;
    if (calls % 16 == 0 || calls % 16 == 8) {
        static TFolders folders;
        static TFuzzHost host;
        const bool withKeys = calls % 16 == 0;
        host.AppPath = withKeys ? folders.WithKeys : folders.Empty;
        ScopedHostServices scoped(host);
        const TSecretText entry = DecryptStr(text);
        if (withKeys) {
            TSecretText expected = crypt.Decrypt(text.substr(0, 255));
            if (expected.size() > 255) expected.resize(255);
            Check(entry == expected, "DecryptStr differs from TCrypt with the same keys");
        } else {
            Check(entry.empty(), "deciphered without key settings");
        }
    }
    return 0;
}
